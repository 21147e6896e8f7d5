// Bench driver: one call of the updater's download_update against a given
// registry, timed from inside, with the growth of this process's peak
// resident memory over the call.
//
//   download_bench BASE_URL FILE_NAME SHA256 CA_FILE TEMP_DIR
//
// Built twice. download_bench hands the updater an AppHandle that only
// counts the progress events. download_bench_window runs the real window
// shell instead: the main window's page subscribes to the progress event,
// the download runs in the setup step on the UI thread (as the command does
// when a page asks for it), and every event goes into the page. The second
// also reports how long the page took to take in the events that were still
// queued when the download returned.
//
// Output: "key value" lines.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/json.hpp"
#include "core/logging.hpp"
#include "update/update_download.hpp"
#include "update/update_server.hpp"
#include "webshell/app_handle.hpp"

#ifdef BV_BENCH_WINDOW
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <thread>

#include "app/app_settings.hpp"
#include "webshell/application.hpp"
#endif

namespace {

using Clock = std::chrono::steady_clock;

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

// The kernel's peak RSS (VmHWM) starts again from the current RSS.
void reset_peak_rss() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (::write(fd, "5", 1) != 1) std::perror("clear_refs");
    ::close(fd);
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Job {
  std::string base_url, file_name, sha256, ca_file, temp_dir;
};

struct Outcome {
  bool ok = false;
  std::string error;
  double seconds = 0;
  std::uint64_t bytes = 0;  // of the staged file
  long rss_before_kib = 0, peak_kib = 0;
};

Outcome run_download(webshell::AppHandle& app, const Job& job) {
  bv::update::Settings settings;
  settings.base_url = job.base_url;
  settings.credential = "YmVuY2g6YmVuY2g=";
  settings.ca_pem = read_file(job.ca_file);
  // The product's 15 s is meant for a real network; the largest bench file
  // must not trip over it on a loaded machine.
  settings.time_limit = std::chrono::minutes(5);
  Outcome outcome;
  outcome.rss_before_kib = status_kib("VmRSS");
  reset_peak_rss();
  const auto start = Clock::now();
  auto path =
      bv::update::download_update(app, job.base_url + "/latest/" + job.file_name, job.sha256, settings, job.temp_dir);
  outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  outcome.peak_kib = status_kib("VmHWM");
  outcome.ok = path.ok();
  if (path) {
    std::error_code error;
    outcome.bytes = std::filesystem::file_size(*path, error);
  } else {
    outcome.error = path.error();
  }
  return outcome;
}

void print(const Outcome& outcome) {
  std::printf("ok %d\n", outcome.ok ? 1 : 0);
  if (!outcome.ok) std::printf("error %s\n", outcome.error.c_str());
  std::printf("bytes %llu\n", static_cast<unsigned long long>(outcome.bytes));
  std::printf("seconds %.4f\nrss_before_kib %ld\npeak_kib %ld\ngrowth_kib %ld\n", outcome.seconds,
              outcome.rss_before_kib, outcome.peak_kib, outcome.peak_kib - outcome.rss_before_kib);
}

#ifndef BV_BENCH_WINDOW

// Counts the progress events and keeps the last payload; nothing else.
class CountingApp final : public webshell::AppHandle {
 public:
  webshell::Window* window(std::string_view) override { return nullptr; }
  void emit(std::string_view event, const bv::Json& payload) override {
    if (event != "update-progress") return;
    ++events;
    last_downloaded = payload.value("downloaded", std::uint64_t{0});
  }
  void restart() override {}

  long events = 0;
  std::uint64_t last_downloaded = 0;
};

int run(const Job& job) {
  CountingApp app;
  const Outcome outcome = run_download(app, job);
  print(outcome);
  std::printf("events %ld\nlast_downloaded %llu\n", app.events, static_cast<unsigned long long>(app.last_downloaded));
  return outcome.ok ? 0 : 1;
}

#else

WebKitWebView* main_view() {
  GList* toplevels = gtk_window_list_toplevels();
  WebKitWebView* view = nullptr;
  for (GList* item = toplevels; item != nullptr && view == nullptr; item = item->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(toplevels);
  return view;
}

// Runs an async function body in the main window's page and pumps the main
// loop until it settles; its result as JSON text, or "" on a script error or
// after the limit.
std::string eval_page(const std::string& body, std::chrono::seconds limit = std::chrono::seconds(60)) {
  struct State {
    bool done = false;
    std::string json;
  };
  auto* state = new State();  // outlives a call that timed out; leaked then
  webkit_web_view_call_async_javascript_function(
      main_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* st = static_cast<State*>(data);
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value != nullptr) {
          char* json = jsc_value_to_json(value, 0);
          st->json = json != nullptr ? json : "null";
          g_free(json);
          g_object_unref(value);
        }
        st->done = true;
      },
      state);
  const auto deadline = Clock::now() + limit;
  while (!state->done && Clock::now() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!state->done) return "";
  std::string json = std::move(state->json);
  delete state;
  return json;
}

int run(const Job& job) {
  int status = 1;
  webshell::Builder builder;
  builder.set_setup([&](webshell::AppHandle& app) {
    // The page counts what arrives and remembers the last byte count.
    const std::string subscribed = eval_page(
        "window.benchEvents = 0; window.benchLast = 0;"
        "await window.brimvale.listen('update-progress', (event) => {"
        "  window.benchEvents += 1; window.benchLast = event.payload.downloaded; });"
        "return true;");
    if (subscribed != "true") {
      std::printf("ok 0\nerror the page could not subscribe\n");
    } else {
      const Outcome outcome = run_download(app, job);
      print(outcome);
      const auto drain_start = Clock::now();
      const std::string seen = eval_page("while (window.benchLast !== " + std::to_string(outcome.bytes) +
                                         ") await new Promise((resolve) => setTimeout(resolve, 1));"
                                         "return window.benchEvents;");
      std::printf("page_events %s\npage_drain_seconds %.4f\n", seen.empty() ? "-1" : seen.c_str(),
                  std::chrono::duration<double>(Clock::now() - drain_start).count());
      status = outcome.ok && !seen.empty() ? 0 : 1;
    }
    std::fflush(stdout);
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) gtk_window_close(GTK_WINDOW(item->data));
    g_list_free(toplevels);
  });
  if (auto ran = builder.run(bv::app::build_context()); !ran) {
    std::printf("ok 0\nerror %s\n", ran.error().c_str());
    return 1;
  }
  return status;
}

#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s BASE_URL FILE_NAME SHA256 CA_FILE TEMP_DIR\n", argv[0]);
    return 2;
  }
  bv::log::init_logging();
  const Job job{argv[1], argv[2], argv[3], argv[4], argv[5]};
  const int status = run(job);
  std::fflush(stdout);
  return status;
}
