// The GTK 3 / WebKitGTK side of the window shell: windows, the asset scheme,
// the script-message end of the command bridge, window events and restart.

#include <gdk/gdk.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "webshell/application.hpp"
#include "webshell/assets.hpp"
#include "webshell/bridge.hpp"
#include "webshell/bridge_script.hpp"
#include "webshell/gobject_ref.hpp"
#include "webshell/restart.hpp"

namespace webshell {
namespace {

// Hosts the program's web UI on GTK and WebKitGTK. Application registers the asset scheme on one
// WebKit context, creates a ShellWindow for each configured window from an idle callback and runs
// the GTK main loop until the last window is gone. Each ShellWindow injects the bridge script,
// passes script messages to handle_bridge_message and answers with a JSON string, keeps the page's
// event subscriptions and forwards GTK window events to the listeners. The setup step runs once,
// after the first page has loaded and painted, or after a 3-second fallback. Builder collects the
// pieces and hands them to Application.
class Application;

// With accelerated compositing the page's first frame reaches the window on
// its own path, a frame or two after the page itself has rendered it; these
// many window paints after that let it arrive before the setup step blocks.
constexpr int kPaintsBeforeSetup = 3;

// Whether this user can reach a GPU render node. Without one, WebKit's
// accelerated compositing runs on Mesa's software rasteriser: on a small
// machine that delays the first paint by half a second or more and adds
// tens of megabytes to the web process, for pages that have nothing to
// animate (bench/README.md has the numbers). Looked up once per process.
bool gpu_render_node_available() {
  // The lambda runs on the first call only, and the answer is kept for the rest of the process; a
  // missing or unreadable /dev/dri counts as no GPU.
  static const bool available = [] {
    GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
    if (dir == nullptr) return false;
    bool found = false;
    while (const char* name = g_dir_read_name(dir)) {
      // Only renderD* entries are considered, so card nodes never count.
      if (!g_str_has_prefix(name, "renderD")) continue;
      const std::string path = std::string("/dev/dri/") + name;
      // A node needs both read and write access; the first usable one ends the scan.
      if (g_access(path.c_str(), R_OK | W_OK) == 0) {
        found = true;
        break;
      }
    }
    g_dir_close(dir);
    return found;
  }();
  return available;
}

// 32 lowercase hex digits, drawn fresh for each Application; the same token goes into the bridge
// script and into every emit_script call.
std::string random_token() {
  std::random_device device;
  std::string token;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) token += kDigits[device() % 16];
  return token;
}

// "index.html" becomes kAppOrigin + "/index.html", an empty page becomes kAppOrigin + "/", and
// "/a" is kept as it is.
std::string app_url(std::string_view page) {
  std::string path(page);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return fmt::format("{}{}", kAppOrigin, path);
}

// One application window: a GtkWindow holding one web view.
class ShellWindow final : public Window, public BuiltinHost {
 public:
  // Builds the content manager, the view and the GtkWindow, starts loading the initial page and
  // shows the window only when the settings ask for it.
  ShellWindow(Application& app, const WindowSettings& settings, WebKitWebContext* context);
  ~ShellWindow() override;
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;

  // Window
  const std::string& label() const override { return label_; }
  void eval(std::string_view script) override;
  void set_title(std::string_view title) override;

  // BuiltinHost
  const PackageInfo& package() const override;
  // Subscribing twice to the same name keeps one entry, so a single unsubscribe removes it.
  void subscribe(std::string_view event) override { subscriptions_.insert(std::string(event)); }
  void unsubscribe(std::string_view event) override { subscriptions_.erase(std::string(event)); }
  void emit(std::string_view event, const bv::Json& payload) override;
  bv::Result<void> open(std::string_view target) override;

  // Application::emit uses this to pick the windows whose current page listens for an event.
  bool subscribed(std::string_view event) const { return subscriptions_.count(std::string(event)) > 0; }
  void deliver(std::string_view event, const std::string& payload_json);
  GtkWidget* widget() const { return window_; }

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static void on_scale(GObject*, GParamSpec*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char*, GError*, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);
  static void on_first_frame_js(GObject*, GAsyncResult*, gpointer self);
  static void on_after_paint(GdkFrameClock*, gpointer self);

  void connect(gpointer instance, const char* signal, GCallback callback);
  void notify(WindowEventKind kind);
  void first_page_shown();

  Application& app_;
  std::string label_;
  GtkWidget* window_ = nullptr;  // owned by GTK's toplevel list until destroyed
  // Set to nullptr together with window_ in on_destroy; every method that touches the view checks
  // for that.
  WebKitWebView* view_ = nullptr;
  GRef<WebKitUserContentManager> content_manager_;
  std::set<std::string> subscriptions_;
  // Width and height start at -1, so the first configure event always reports Resized; the
  // position starts at 0,0, so a window first placed there reports no Moved.
  int last_width_ = -1, last_height_ = -1, last_x_ = 0, last_y_ = 0;
  // Only the first finished or failed load starts the wait for the setup step; later navigations
  // do not.
  bool first_page_pending_ = true;
  bool waiting_for_paint_ = false;
  int paints_left_ = 0;
  // The after-paint handler on the frame clock; 0 when none is connected.
  gulong paint_handler_ = 0;
};

class Application final : public AppHandle {
 public:
  Application(const BuildContext& context, std::vector<ShellComponent> components, CommandHandler handler,
              SetupStep setup, std::vector<WindowEventListener> listeners, std::vector<std::string> trusted);

  ~Application() override;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  bv::Result<void> run();

  // AppHandle
  Window* window(std::string_view label) override;
  void emit(std::string_view event, const bv::Json& payload) override;
  void restart() override;

  const BuildContext& context() const { return context_; }
  const BridgeConfig& bridge() const { return bridge_; }
  const std::string& bridge_source() const { return bridge_source_; }
  const CommandHandler& handler() const { return handler_; }
  const std::vector<ShellComponent>& components() const { return components_; }

  void window_event(ShellWindow& window, WindowEventKind kind);
  void window_destroyed(ShellWindow& window);
  // The first page of a window is on screen (or will never be): time for
  // the setup step, once.
  void first_page_shown();

 private:
  static gboolean on_ready(gpointer self);
  static gboolean on_terminate_signal(gpointer self);
  static gboolean on_setup_fallback(gpointer self);
  static void serve_asset(WebKitURISchemeRequest* request, gpointer self);

  void create_windows();
  void run_setup();
  void close_all();

  // Held by reference, so the BuildContext must outlive the Application; bridge_.policy also
  // points into it.
  const BuildContext& context_;
  std::vector<ShellComponent> components_;
  CommandHandler handler_;
  SetupStep setup_;
  std::vector<WindowEventListener> listeners_;
  BridgeConfig bridge_;
  std::string bridge_source_;
  LaunchInfo launch_;
  GRef<WebKitWebContext> web_context_;
  std::vector<std::unique_ptr<ShellWindow>> windows_;
  // Windows whose widget GTK has destroyed, kept here until the Application itself is destroyed,
  // because they are retired while their own destroy handler is still running.
  std::vector<std::unique_ptr<ShellWindow>> retired_;
  bool setup_done_ = false;
  bool restarting_ = false;
  // 0 while no fallback timeout is pending.
  guint fallback_source_ = 0;
  std::vector<guint> signal_sources_;
};

// ---------------------------------------------------------------- ShellWindow

ShellWindow::ShellWindow(Application& app, const WindowSettings& settings, WebKitWebContext* context)
    : app_(app), label_(settings.label) {
  // adopt takes over the reference returned by the constructor function instead of adding one.
  content_manager_ = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  // Injected into the top frame at document start, so the bridge exists before any page script in
  // every new document; subframes never get it.
  WebKitUserScript* script = webkit_user_script_new(app_.bridge_source().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_manager_.get(), script);
  webkit_user_script_unref(script);
  const std::string handler_name(kBridgeHandlerName);
  // The handler is registered in the default script world, since no world name is given.
  webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_.get(), handler_name.c_str(),
                                                                         nullptr);
  // The detailed signal name has to carry the same handler name, or on_message never fires.
  const std::string signal = "script-message-with-reply-received::" + handler_name;
  connect(content_manager_.get(), signal.c_str(), G_CALLBACK(on_message));

  // Only the view needs the settings; the local reference is dropped once the view is built.
  WebKitSettings* web_settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(web_settings, settings.javascript);
  // With a GPU, WebKit's own policy stands; without one, composite nothing
  // rather than composite in software.
  if (!gpu_render_node_available()) {
    webkit_settings_set_hardware_acceleration_policy(web_settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // WebKitGTK binds no zoom keys of its own, and the shell adds none, so
  // zoom_hotkeys off needs nothing here.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                       content_manager_.get(), "settings", web_settings, "is-ephemeral",
                                       settings.incognito ? TRUE : FALSE, nullptr));
  g_object_unref(web_settings);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, settings.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(settings.width), static_cast<int>(settings.height));
  // Minimum size hints are set only when at least one minimum is given; the missing one becomes 0.
  if (settings.min_width || settings.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(settings.min_width.value_or(0));
    hints.min_height = static_cast<int>(settings.min_height.value_or(0));
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window, settings.resizable);
  gtk_window_set_decorated(window, settings.decorations);
  gtk_window_set_deletable(window, settings.closable);
  gtk_window_set_keep_above(window, settings.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, settings.skip_taskbar);
  gtk_window_set_focus_on_map(window, settings.focus);
  // No position is asked for: the window manager places the window.

  const Icon& icon = app_.context().icon;
  if (!icon.rgba.empty()) {
    // The pixbuf uses icon.rgba in place with no destroy function, 4 bytes per pixel, so that
    // buffer in the BuildContext has to stay alive as long as the window can use the icon.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                 icon.width * 4, nullptr, nullptr);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
  }

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Every handler gets this object as its data, which is how the destructor finds and disconnects
  // them.
  connect(window_, "delete-event", G_CALLBACK(on_delete));
  connect(window_, "destroy", G_CALLBACK(on_destroy));
  connect(window_, "configure-event", G_CALLBACK(on_configure));
  connect(window_, "focus-in-event", G_CALLBACK(on_focus_in));
  connect(window_, "focus-out-event", G_CALLBACK(on_focus_out));
  connect(window_, "notify::scale-factor", G_CALLBACK(on_scale));
  connect(view_, "load-changed", G_CALLBACK(on_load_changed));
  connect(view_, "load-failed", G_CALLBACK(on_load_failed));

  webkit_web_view_load_uri(view_, app_url(settings.initial_page).c_str());
  if (settings.maximized) gtk_window_maximize(window);
  if (settings.fullscreen) gtk_window_fullscreen(window);
  // A window that is never shown is never realized; its first_page_shown then goes straight to the
  // Application.
  if (settings.visible) gtk_widget_show_all(window_);
}

// After on_destroy has run, only the content manager handlers are disconnected. Otherwise the
// handlers are disconnected before gtk_widget_destroy, so on_destroy never runs for this object
// and window_destroyed is not called.
ShellWindow::~ShellWindow() {
  // Signals of the window and the view die with them; the content manager
  // and the frame clock may outlive this object.
  g_signal_handlers_disconnect_by_data(content_manager_.get(), this);
  if (window_ != nullptr) {
    if (paint_handler_ != 0) {
      if (GdkFrameClock* clock = gtk_widget_get_frame_clock(window_))
        g_signal_handler_disconnect(clock, paint_handler_);
    }
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(window_);
  }
}

void ShellWindow::connect(gpointer instance, const char* signal, GCallback callback) {
  g_signal_connect(instance, signal, callback, this);
}

// Does nothing once the view is gone; no cancellable and no callback are passed, so the result is
// thrown away.
void ShellWindow::eval(std::string_view script) {
  if (view_ == nullptr) return;
  const std::string text(script);
  webkit_web_view_evaluate_javascript(view_, text.c_str(), static_cast<gssize>(text.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void ShellWindow::set_title(std::string_view title) {
  if (window_ == nullptr) return;
  gtk_window_set_title(GTK_WINDOW(window_), std::string(title).c_str());
}

const PackageInfo& ShellWindow::package() const { return app_.context().package; }

void ShellWindow::emit(std::string_view event, const bv::Json& payload) { app_.emit(event, payload); }

// The first component that has an open function decides; with none, the German refusal is
// returned.
bv::Result<void> ShellWindow::open(std::string_view target) {
  for (const ShellComponent& component : app_.components()) {
    if (component.open) return component.open(target);
  }
  return bv::fail("Kein Programm zum Öffnen eingerichtet");
}

// emit_script wraps the payload with the bridge token, so only the injected bridge dispatches it
// to page listeners.
void ShellWindow::deliver(std::string_view event, const std::string& payload_json) {
  eval(emit_script(app_.bridge().token, event, payload_json));
}

void ShellWindow::notify(WindowEventKind kind) { app_.window_event(*this, kind); }

gboolean ShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<ShellWindow*>(self)->notify(WindowEventKind::CloseRequested);
  return FALSE;  // never vetoed: GTK goes on and destroys the window
}

// The pointers are cleared first, so eval, set_title, Application::window, close_all and restart
// skip this window; listeners then see Destroyed before the Application retires it.
void ShellWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<ShellWindow*>(self);
  window->window_ = nullptr;
  window->view_ = nullptr;
  window->notify(WindowEventKind::Destroyed);
  window->app_.window_destroyed(*window);
}

// Size and position are compared separately, so one configure event can report Resized and Moved,
// or neither.
gboolean ShellWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
  auto* window = static_cast<ShellWindow*>(self);
  if (event->width != window->last_width_ || event->height != window->last_height_) {
    window->last_width_ = event->width;
    window->last_height_ = event->height;
    window->notify(WindowEventKind::Resized);
  }
  if (event->x != window->last_x_ || event->y != window->last_y_) {
    window->last_x_ = event->x;
    window->last_y_ = event->y;
    window->notify(WindowEventKind::Moved);
  }
  return FALSE;
}

gboolean ShellWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<ShellWindow*>(self)->notify(WindowEventKind::Focused);
  return FALSE;
}

gboolean ShellWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<ShellWindow*>(self)->notify(WindowEventKind::Unfocused);
  return FALSE;
}

void ShellWindow::on_scale(GObject*, GParamSpec*, gpointer self) {
  static_cast<ShellWindow*>(self)->notify(WindowEventKind::ScaleFactorChanged);
}

// COMMITTED clears subscriptions on every navigation; FINISHED only matters for the first page.
void ShellWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<ShellWindow*>(self);
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new document: its listeners are gone with the old one.
    window->subscriptions_.clear();
  }
  if (event == WEBKIT_LOAD_FINISHED && window->first_page_pending_) {
    window->first_page_pending_ = false;
    // Wait until the page has produced two frames, then for GTK to paint
    // once more, so the user sees the page before the setup step holds the
    // UI thread.
    webkit_web_view_call_async_javascript_function(
        view,
        "await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))); return true;", -1,
        nullptr, nullptr, nullptr, nullptr, &ShellWindow::on_first_frame_js, window);
  }
}

// A failed first load counts as shown at once, without waiting for frames; returning FALSE leaves
// the default failure handling to WebKit.
gboolean ShellWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, char*, GError*, gpointer self) {
  auto* window = static_cast<ShellWindow*>(self);
  if (window->first_page_pending_) {
    window->first_page_pending_ = false;
    window->first_page_shown();
  }
  return FALSE;
}

// Errors and the returned value are ignored: any completion, successful or not, moves on to the
// paint wait.
void ShellWindow::on_first_frame_js(GObject* source, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value != nullptr) g_object_unref(value);
  g_clear_error(&error);
  // The window may have been closed meanwhile; the application checks that.
  static_cast<ShellWindow*>(self)->first_page_shown();
}

// Without a realized widget or a frame clock there is nothing to wait for, so the Application is
// told directly; otherwise a redraw is queued and after-paint signals are counted.
void ShellWindow::first_page_shown() {
  if (window_ == nullptr || !gtk_widget_get_realized(window_)) {
    app_.first_page_shown();
    return;
  }
  GdkFrameClock* clock = gtk_widget_get_frame_clock(window_);
  if (clock == nullptr) {
    app_.first_page_shown();
    return;
  }
  waiting_for_paint_ = true;
  paints_left_ = kPaintsBeforeSetup;
  paint_handler_ = g_signal_connect(clock, "after-paint", G_CALLBACK(on_after_paint), this);
  gtk_widget_queue_draw(window_);
}

// With kPaintsBeforeSetup 3, the first two paints each queue another draw and the third
// disconnects the handler and schedules the setup.
void ShellWindow::on_after_paint(GdkFrameClock* clock, gpointer self) {
  auto* window = static_cast<ShellWindow*>(self);
  if (!window->waiting_for_paint_) return;
  if (--window->paints_left_ > 0) {
    gtk_widget_queue_draw(window->window_);
    return;
  }
  window->waiting_for_paint_ = false;
  g_signal_handler_disconnect(clock, window->paint_handler_);
  window->paint_handler_ = 0;
  // Leave the paint cycle before the setup step blocks.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer app) -> gboolean {
        static_cast<Application*>(app)->first_page_shown();
        return G_SOURCE_REMOVE;
      },
      &window->app_, nullptr);
}

// A message that is not a string goes on as an empty message; the page URI is read at the moment
// the message arrives, or empty when the view is gone.
gboolean ShellWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer self) {
  auto* window = static_cast<ShellWindow*>(self);
  std::string message;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    message = text;
    g_free(text);
  }
  const char* uri = window->view_ != nullptr ? webkit_web_view_get_uri(window->view_) : nullptr;
  const BridgeCall call{window->label_, uri != nullptr ? uri : "", message};
  CommandOutcome outcome =
      handle_bridge_message(window->app_.bridge(), call, *window, window->app_.handler(), window->app_);
  // Returning TRUE tells WebKit the reply is taken care of; the extra reference is never released,
  // so the page gets no answer.
  if (outcome.kind == CommandOutcome::Kind::NoReply) {
    // The process is ending; keep the reply alive so no answer is sent.
    webkit_script_message_reply_ref(reply);
    return TRUE;
  }
  // The page receives a JSON string such as {"ok":true,"value":...}; every outcome other than
  // Resolve gives ok false.
  bv::Json answer = bv::Json::object();
  answer["ok"] = outcome.kind == CommandOutcome::Kind::Resolve;
  answer["value"] = std::move(outcome.value);
  // Compact output with non-ASCII characters kept as they are; invalid UTF-8 is replaced instead
  // of throwing.
  const std::string text = answer.dump(-1, ' ', false, bv::Json::error_handler_t::replace);
  JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), text.c_str());
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
  return TRUE;
}

// ---------------------------------------------------------------- Application

Application::Application(const BuildContext& context, std::vector<ShellComponent> components, CommandHandler handler,
                         SetupStep setup, std::vector<WindowEventListener> listeners, std::vector<std::string> trusted)
    : context_(context),
      components_(std::move(components)),
      handler_(std::move(handler)),
      setup_(std::move(setup)),
      listeners_(std::move(listeners)) {
  // Points into context_, which is why the BuildContext has to outlive this object.
  bridge_.policy = &context_.policy;
  bridge_.trusted_origins = std::move(trusted);
  bridge_.token = random_token();
  // The app origin comes first, then the trusted origins in the order they were added;
  // bridge_script receives this list.
  std::vector<std::string> origins{std::string(kAppOrigin)};
  origins.insert(origins.end(), bridge_.trusted_origins.begin(), bridge_.trusted_origins.end());
  bridge_source_ = bridge_script(bridge_.token, origins);
  // Captured once at construction; restart uses it to start the executable again with the same
  // arguments.
  launch_ = capture_launch_info();
}

// Once the body has run, the members are destroyed, and any ShellWindow in windows_ that still has
// a widget destroys it.
Application::~Application() {
  // Nothing may call back into this object once it is gone.
  for (guint source : signal_sources_) g_source_remove(source);
  if (fallback_source_ != 0) g_source_remove(fallback_source_);
}

bv::Result<void> Application::run() {
  g_set_prgname(context_.package.package_name.c_str());
  // The static makes the application name be set once per process, even if run is called again.
  static const bool named = [&] {
    g_set_application_name(context_.package.product_name.c_str());
    return true;
  }();
  (void)named;
  // With DISPLAY unset, the message shows an empty value after the equals sign.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return bv::fail(fmt::format("Anzeige kann nicht geöffnet werden (DISPLAY={})", display != nullptr ? display : ""));
  }
  // WM_CLASS "brimvale-desktop" in both halves, as the desktop entry expects;
  // GTK would capitalise the class. Set after gtk_init, which resets it.
  gdk_set_program_class(context_.package.package_name.c_str());

  web_context_ = GRef<WebKitWebContext>::adopt(webkit_web_context_new());
  const std::string scheme(kAppScheme);
  // The Application is passed as the handler data with no destroy function, so the context must
  // not serve requests after the Application is gone.
  webkit_web_context_register_uri_scheme(web_context_.get(), scheme.c_str(), &Application::serve_asset, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_.get());
  // Local: pages from the network cannot load or navigate to the app's pages.
  webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());

  // GLib delivers these signals through the main loop, so the handler may call GTK freely.
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    signal_sources_.push_back(g_unix_signal_add(signal_number, &Application::on_terminate_signal, this));
  }
  // Windows are created only once the main loop is running.
  g_idle_add(&Application::on_ready, this);
  // Returns after gtk_main_quit from window_destroyed or close_all; run then reports success.
  gtk_main();
  return {};
}

// The fallback is armed after the windows exist; with no configured windows the setup step runs at
// once.
gboolean Application::on_ready(gpointer self) {
  auto* app = static_cast<Application*>(self);
  app->create_windows();
  // Should the first page never report back (a crashed web process, or
  // animation frames that never come with some compositing set-ups), the
  // setup step still runs; the splash then may not be on screen yet.
  app->fallback_source_ = g_timeout_add_seconds(3, &Application::on_setup_fallback, app);
  if (app->windows_.empty()) app->first_page_shown();
  return G_SOURCE_REMOVE;
}

// The id is cleared first so that first_page_shown does not remove a source that is already
// ending.
gboolean Application::on_setup_fallback(gpointer self) {
  auto* app = static_cast<Application*>(self);
  app->fallback_source_ = 0;
  app->first_page_shown();
  return G_SOURCE_REMOVE;
}

// Returning G_SOURCE_CONTINUE keeps the source, so a second signal closes whatever windows are
// still open.
gboolean Application::on_terminate_signal(gpointer self) {
  // A termination request ends the program the way closing its windows does.
  static_cast<Application*>(self)->close_all();
  return G_SOURCE_CONTINUE;
}

// The widgets are copied first because closing can destroy windows and so change windows_. With no
// live widget no destroy will end the loop, so the loop is quit here.
void Application::close_all() {
  std::vector<GtkWidget*> widgets;
  for (const auto& window : windows_) {
    if (window->widget() != nullptr) widgets.push_back(window->widget());
  }
  if (widgets.empty()) {
    gtk_main_quit();
    return;
  }
  for (GtkWidget* widget : widgets) gtk_window_close(GTK_WINDOW(widget));
}

void Application::create_windows() {
  for (const WindowSettings& settings : context_.windows) {
    windows_.push_back(std::make_unique<ShellWindow>(*this, settings, web_context_.get()));
  }
}

// Every window may report its first page, and the fallback may fire too; setup_done_ lets only the
// first call run the setup and cancels the fallback.
void Application::first_page_shown() {
  if (setup_done_) return;
  setup_done_ = true;
  if (fallback_source_ != 0) {
    g_source_remove(fallback_source_);
    fallback_source_ = 0;
  }
  run_setup();
}

// The setup step gets this object as its AppHandle; without one, nothing happens.
void Application::run_setup() {
  if (setup_) setup_(*this);
}

// Only requests whose origin equals kAppOrigin are looked up. Any other origin, a missing path or
// an unknown asset gets an empty 404 text/plain response; the declared length is the size of the
// bytes sent.
void Application::serve_asset(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<Application*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<Asset> asset;
  if (origin_of(uri != nullptr ? uri : "") == kAppOrigin && path != nullptr) {
    asset = find_asset(app->context_.assets, path);
  }
  GBytes* bytes = asset ? g_bytes_new(asset->bytes.data(), asset->bytes.size()) : g_bytes_new(nullptr, 0);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  if (asset) {
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
  } else {
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response, "text/plain; charset=utf-8");
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The response, stream and bytes are dropped after finish_with_response has taken the response.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Destroyed windows are skipped; with duplicate labels the first live match wins.
Window* Application::window(std::string_view label) {
  for (const auto& window : windows_) {
    if (window->label() == label && window->widget() != nullptr) return window.get();
  }
  return nullptr;
}

// The payload is serialized once, at the first subscribed window, and not at all when no page
// listens; unlike the command replies, non-ASCII is escaped here.
void Application::emit(std::string_view event, const bv::Json& payload) {
  std::string payload_json;
  bool any = false;
  for (const auto& window : windows_) {
    if (!window->subscribed(event)) continue;
    if (!any) payload_json = payload.dump(-1, ' ', true, bv::Json::error_handler_t::replace);
    any = true;
    window->deliver(event, payload_json);
  }
}

// Listeners run in the order they were added, synchronously, inside the GTK signal handler.
void Application::window_event(ShellWindow& window, WindowEventKind kind) {
  const WindowEvent event{kind};
  for (const auto& listener : listeners_) listener(window, event);
}

// Freeing the window here would delete it while on_destroy is still running, so it moves to
// retired_. The last window ending quits the loop unless a restart is under way.
void Application::window_destroyed(ShellWindow& window) {
  auto found = std::find_if(windows_.begin(), windows_.end(), [&](const auto& held) { return held.get() == &window; });
  if (found != windows_.end()) {
    // Still inside its signal handlers: free it after the loop ends.
    retired_.push_back(std::move(*found));
    windows_.erase(found);
  }
  if (windows_.empty() && !restarting_) gtk_main_quit();
}

// restarting_ keeps window_destroyed from quitting the loop while the windows go; the widgets are
// copied because each destroy erases its window from windows_.
void Application::restart() {
  restarting_ = true;
  std::vector<GtkWidget*> widgets;
  for (const auto& window : windows_) {
    if (window->widget() != nullptr) widgets.push_back(window->widget());
  }
  for (GtkWidget* widget : widgets) gtk_widget_destroy(widget);
  // Let the web processes see their views go before the new instance starts.
  for (int i = 0; i < 100 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
  // A failed spawn is only logged; the process still exits with status 0.
  if (auto started = spawn_again(launch_); !started) {
    bv::log::app().error("Neustart fehlgeschlagen: {}", started.error());
  }
  (void)std::fflush(nullptr);  // nothing to do about it: the process ends next
  // _Exit skips destructors and atexit handlers, which is why the streams are flushed just before.
  std::_Exit(0);
}

}  // namespace

// add_* methods append, so several components, listeners and origins accumulate; set_* methods
// replace the earlier value.
Builder& Builder::add_shell_component(ShellComponent component) {
  components_.push_back(std::move(component));
  return *this;
}

Builder& Builder::set_command_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::set_setup(SetupStep setup) {
  setup_ = std::move(setup);
  return *this;
}

Builder& Builder::add_window_event_listener(WindowEventListener listener) {
  listeners_.push_back(std::move(listener));
  return *this;
}

Builder& Builder::add_trusted_origin(std::string origin) {
  trusted_origins_.push_back(std::move(origin));
  return *this;
}

// Every member is moved into the Application, so the Builder is left empty by run; a second run
// would start with no components, handler, setup, listeners or trusted origins.
bv::Result<void> Builder::run(const BuildContext& context) {
  Application app(context, std::move(components_), std::move(handler_), std::move(setup_), std::move(listeners_),
                  std::move(trusted_origins_));
  return app.run();
}

}  // namespace webshell
