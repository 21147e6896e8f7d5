/*
 * Helpers that tests call from inside the shell's setup callback to drive GTK and WebKit in the
 * same process. Every view helper acts on the first top-level window whose direct child is a
 * WebKitWebView. Each asynchronous step (running JavaScript, loading a page, reading the main
 * resource) is turned into a blocking call by iterating the default main context until a flag is
 * set or a deadline passes, so these helpers must run on the thread that owns that context.
 * StaticServer serves a directory over HTTP from a forked Python process on a port found free at
 * startup.
 */
#include "gui/harness.hpp"

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <stdexcept>
#include <thread>

#include "app/app_settings.hpp"
#include "support/test_process.hpp"

namespace bvtest::gui {
namespace {

WebKitWebView* main_view() {
  GList* toplevels = gtk_window_list_toplevels();
  WebKitWebView* view = nullptr;
  // Stops at the first match; returns null when no top-level window holds a web view.
  for (GList* item = toplevels; item != nullptr && view == nullptr; item = item->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(toplevels);
  return view;
}

int free_port() {
  // Binding to port 0 lets the kernel pick an unused port. Python prints it and exits, which
  // releases the port again for the server to bind.
  const std::string port = run_capture(
      "/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); print(s.getsockname()[1])'");
  return std::stoi(port);
}

}  // namespace

webshell::BuildContext test_context() { return bv::app::build_context(); }

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is checked before the deadline, so a condition that is already true returns true
  // even with a zero limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Non-blocking iteration; when nothing was dispatched, a 2 ms sleep keeps the loop from
    // spinning at full CPU.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void pump_for(std::chrono::milliseconds duration) {
  // The condition is never true, so this always runs the whole duration.
  pump_until([] { return false; }, duration);
}

std::optional<Value> eval_js(const std::string& body, std::chrono::milliseconds limit) {
  WebKitWebView* view = main_view();
  if (view == nullptr) return std::nullopt;
  struct State {
    bool done = false;
    std::optional<Value> result;
  };
  auto* state = new State();  // outlives a timed-out call; leaked then on purpose
  // The body is run as the body of an async function and a returned promise is awaited, so tests
  // can use return and await directly.
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* st = static_cast<State*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) {
          // undefined is mapped to a JSON null Value here, so a body with no return gives a value
          // rather than nothing.
          if (jsc_value_is_undefined(value)) {
            st->result = Value(nullptr);
          } else {
            char* json = jsc_value_to_json(value, 0);
            st->result = json != nullptr ? Value::parse(json) : Value(nullptr);
            g_free(json);
          }
          g_object_unref(value);
        } else {
          // A JavaScript error leaves result empty, so the caller gets nullopt, the same as on a
          // timeout.
          g_printerr("eval_js: %s\n", error != nullptr ? error->message : "?");
        }
        g_clear_error(&error);
        st->done = true;
      },
      state);
  // On timeout, state is not deleted because the callback may still fire later and write to it.
  if (!pump_until([&] { return state->done; }, limit)) return std::nullopt;
  auto result = std::move(state->result);
  delete state;
  return result;
}

bool load_and_wait(const std::string& url, std::chrono::milliseconds limit) {
  WebKitWebView* view = main_view();
  if (view == nullptr) return false;
  bool finished = false;
  // The flag is set only on WEBKIT_LOAD_FINISHED; earlier load events are ignored.
  const gulong handler =
      g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer flag) {
                         if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
                       }),
                       &finished);
  webkit_web_view_load_uri(view, url.c_str());
  const bool ok = pump_until([&] { return finished; }, limit);
  // finished is a local variable, so the handler must be disconnected before returning, or a later
  // load would write into a dead stack frame.
  g_signal_handler_disconnect(view, handler);
  return ok;
}

std::optional<MainResource> main_resource() {
  WebKitWebView* view = main_view();
  WebKitWebResource* resource = view != nullptr ? webkit_web_view_get_main_resource(view) : nullptr;
  if (resource == nullptr) return std::nullopt;
  MainResource info;
  // Status and MIME type are filled only when a response exists; otherwise they keep their
  // defaults.
  if (WebKitURIResponse* response = webkit_web_resource_get_response(resource)) {
    info.status = static_cast<int>(webkit_uri_response_get_status_code(response));
    const char* mime = webkit_uri_response_get_mime_type(response);
    info.mime_type = mime != nullptr ? mime : "";
  }
  struct State {
    bool done = false;
    std::string bytes;
  } state;
  webkit_web_resource_get_data(
      resource, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* st = static_cast<State*>(data);
        gsize length = 0;
        guchar* bytes = webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(source), result, &length, nullptr);
        if (bytes != nullptr) st->bytes.assign(reinterpret_cast<const char*>(bytes), length);
        g_free(bytes);
        st->done = true;
      },
      &state);
  // Waits at most 5 seconds for the body, then returns nothing.
  if (!pump_until([&] { return state.done; }, std::chrono::seconds(5))) return std::nullopt;
  info.bytes = std::move(state.bytes);
  return info;
}

std::optional<Screenshot> screenshot_main_window() {
  WebKitWebView* view = main_view();
  if (view == nullptr) return std::nullopt;
  GdkWindow* window = gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(view)));
  if (window == nullptr) return std::nullopt;
  const int width = gdk_window_get_width(window);
  const int height = gdk_window_get_height(window);
  // Reads the top-level window, including everything around the web view, in its current size.
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(window, 0, 0, width, height);
  if (pixbuf == nullptr) return std::nullopt;
  Screenshot shot;
  shot.width = gdk_pixbuf_get_width(pixbuf);
  shot.height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  shot.rgb.reserve(static_cast<size_t>(shot.width) * shot.height * 3);
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      // Rows are addressed by rowstride, which can be larger than width times channels. Only the
      // first three bytes of each pixel are copied, so any alpha is dropped. With 4 channels and a
      // stride of 3200, pixel x=2, y=1 starts at byte 3208.
      const guchar* p = pixels + static_cast<ptrdiff_t>(y) * stride + x * channels;
      shot.rgb.insert(shot.rgb.end(), {p[0], p[1], p[2]});
    }
  }
  g_object_unref(pixbuf);
  return shot;
}

std::string current_url() {
  WebKitWebView* view = main_view();
  const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  // Returns an empty string when there is no view or it has no URI yet.
  return uri != nullptr ? uri : "";
}

void close_all_windows() {
  GList* toplevels = gtk_window_list_toplevels();
  // gtk_window_close asks each window to close as a user click on the close button would.
  for (GList* item = toplevels; item != nullptr; item = item->next) gtk_window_close(GTK_WINDOW(item->data));
  g_list_free(toplevels);
}

StaticServer::StaticServer(const std::string& directory) {
  port_ = free_port();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // Child process: serves the directory on the loopback address only. If exec fails, _exit(127)
    // ends the child without running the parent's atexit handlers or flushing its buffers.
    const std::string port = std::to_string(port_);
    ::execl("/usr/bin/python3", "python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", directory.c_str(),
            port.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait until it accepts connections.
  for (int i = 0; i < 250; ++i) {
    const std::string probe =
        run_capture("/usr/bin/python3 -c 'import socket; socket.create_connection((\"127.0.0.1\"," +
                    std::to_string(port_) + "), 0.2)' 2>/dev/null && echo up");
    if (probe == "up\n") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("static server did not start");
}

StaticServer::~StaticServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace bvtest::gui
