// The error page in a real web view: what the main window shows after a
// failed launch, and that any message ends up as the text of the page.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>

#include "app/app_settings.hpp"
#include "app/backend_launch.hpp"
#include "app/backend_location.hpp"
#include "app/backend_process.hpp"
#include "app/error_page.hpp"
#include "core/json.hpp"
#include "support/scoped_env.hpp"
#include "support/test_process.hpp"
#include "webshell/application.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the default main context until done() holds. It sleeps 1 ms only when no event was pending,
// so it neither spins nor stalls. Returns false once the limit passes.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Filled in by the evaluation callback. done is what pump_until waits for.
struct Evaluation {
  bool done = false;
  std::optional<std::string> value;  // the result as a string, if it was one
  std::string error;
};

// Runs a script in the view's page and waits for its outcome: its value as a
// string, or the script's error (a syntax error included).
std::shared_ptr<Evaluation> evaluate(WebKitWebView* view, const std::string& script) {
  // The heap copy of the shared_ptr keeps the Evaluation alive for the callback even after a
  // timeout. The callback takes it over and frees it.
  auto evaluation = std::make_shared<Evaluation>();
  auto* holder = new std::shared_ptr<Evaluation>(evaluation);
  webkit_web_view_evaluate_javascript(
      view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Evaluation>> owned(static_cast<std::shared_ptr<Evaluation>*>(data));
        Evaluation& out = **owned;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) {
          // Non-string results leave value empty, which is why kReadBack wraps its object in
          // JSON.stringify.
          if (jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            out.value = text;
            g_free(text);
          }
          g_object_unref(value);
        } else {
          out.error = error != nullptr ? error->message : "unknown error";
          g_clear_error(&error);
        }
        out.done = true;
      },
      holder);
  // After a timeout the callback may still fire later and write into this same Evaluation.
  if (!pump_until([&] { return evaluation->done; }, 10s)) evaluation->error = "no answer from the page";
  return evaluation;
}

// What the error page shows, read back from the DOM; also whether the
// panel's structure is intact and no script ran out of the message.
constexpr const char* kReadBack = R"JS(JSON.stringify((() => {
  const pre = document.querySelector("pre");
  const div = document.body.firstElementChild;
  return {
    body: document.body.childElementCount,
    panel: div ? Array.from(div.children).map((e) => e.tagName).join(",") : "",
    pre_children: pre ? pre.childElementCount : -1,
    pre: pre ? pre.textContent : null,
    h1: (document.querySelector("h1") || {}).textContent,
    hint: (document.querySelector("p") || {}).textContent,
    injected: typeof window.__injected !== "undefined",
  };
})()))JS";

const std::string kHeading = "Backend konnte nicht gestartet werden";
const std::string kHint = "Setze BV_PYTHON und BV_BACKEND_DIR als Umgebungsvariablen.";

// Returns the first toplevel whose direct child is a web view, or nullptr if there is none.
WebKitWebView* main_web_view() {
  GList* toplevels = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* item = toplevels; item != nullptr && found == nullptr; item = item->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(toplevels);
  return found;
}

// One failed launch: python is the BV_PYTHON value given to it, and shown is the exact text
// expected in the page's pre.
struct ErrorCase {
  const char* name;
  std::optional<std::string> python;
  std::string shown;
};

// Lets gtest print the case by its name.
void PrintTo(const ErrorCase& row, std::ostream* out) { *out << row.name; }

class ErrorPageInMainWindow : public testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorPageInMainWindow, ShowsTheMessageAndKeepsTheTitle) {
  const ErrorCase& row = GetParam();
  bvtest::TempDir home;

  std::optional<bv::Json> shown;
  std::string title;
  webshell::Builder builder;
  // All reading happens in the setup step while the window still exists. Results are copied into
  // shown and title for the checks after run returns.
  builder.set_setup([&](webshell::AppHandle& app) {
    {
      // Set only for the launch: WebKit has taken its own directories from
      // the real HOME by now and may still write there after the test.
      bvtest::ScopedEnv env;
      env.set("HOME", home.path()).set("BV_PYTHON", row.python).unset("XDG_DATA_HOME").unset("BV_DATA_DIR");
      env.set("BV_BACKEND_DIR", home.path());
      bv::app::setup_backend(app, "http://127.0.0.1:1", 1);
    }
    if (WebKitWebView* view = main_web_view()) {
      const auto read = evaluate(view, kReadBack);
      if (read->value) shown = bv::Json::parse(*read->value);
      title = gtk_window_get_title(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))));
    }
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) gtk_window_close(GTK_WINDOW(item->data));
    g_list_free(toplevels);
  });
  builder.add_window_event_listener(&bv::app::stop_backend);
  const webshell::BuildContext context = bv::app::build_context();
  ASSERT_TRUE(builder.run(context).ok());

  ASSERT_TRUE(shown.has_value()) << "could not read the page back";
  EXPECT_EQ((*shown)["body"], 1);
  EXPECT_EQ((*shown)["panel"], "H1,PRE,P");
  EXPECT_EQ((*shown)["h1"], kHeading);
  EXPECT_EQ((*shown)["pre"], row.shown);
  EXPECT_EQ((*shown)["hint"], kHint);
  EXPECT_EQ(title, "Brimvale");
  // The data directory under the temporary HOME is expected only when BV_PYTHON was given, as in
  // MissingInterpreter.
  EXPECT_EQ(fs::exists(home / ".local/share/brimvale"), row.python.has_value());
}

// Each case's name becomes the test name's suffix.
INSTANTIATE_TEST_SUITE_P(
    Failures, ErrorPageInMainWindow,
    testing::Values(ErrorCase{"MissingInterpreter", "/nonexistent",
                              "Backend-Start fehlgeschlagen: No such file or directory (os error 2)"},
                    ErrorCase{"NoInterpreterFound", std::nullopt, std::string(bv::app::kNoPythonMessage)}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// Random messages built from pieces that trouble one of the two parsers the
// message passes (the script's string literal, then the HTML).
std::string random_message(std::mt19937& random) {
  static const char* const kPieces[] = {
      "a",
      "Z",
      "0",
      "1",
      " ",
      "ä",
      "—",
      "…",
      "€",
      "&",
      "<",
      ">",
      "'",
      "\"",
      "`",
      "\\",
      "\n",
      "\r",
      "\r\n",
      "\t",
      "\x01",
      "\u2028",
      "\u2029",
      "&amp;",
      "&#13;",
      "&lt;",
      "<b>x</b>",
      "</pre>",
      "<script>",
      "<!--",
      "\\'",
      "\\n",
      "\\u2028",
      "\\x00",
      "${x}",
      "';window.__injected=1;'",
      "<img src=x onerror=\"window.__injected=1\">",
  };
  // From 0 to 24 pieces, so the empty message can also occur.
  std::uniform_int_distribution<size_t> length(0, 24);
  std::uniform_int_distribution<size_t> piece(0, std::size(kPieces) - 1);
  std::string message;
  for (size_t n = length(random); n > 0; --n) message += kPieces[piece(random)];
  return message;
}

TEST(ErrorPageScript, AnyMessageShowsAsTextWithLineFeedsAsSpaces) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget* window = gtk_offscreen_window_new();
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  bool loaded = false;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer flag) {
                     if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
                   }),
                   &loaded);
  webkit_web_view_load_html(view, "<!doctype html><html><body><p>Splash</p></body></html>", "http://127.0.0.1/");
  ASSERT_TRUE(pump_until([&] { return loaded; }, 20s));

  // The fixed seed gives every run the same 299 random messages. Failure output includes the seed
  // and round so a case can be repeated.
  const unsigned seed = 20261215;
  std::mt19937 random(seed);
  for (int round = 0; round < 300; ++round) {
    // Round 0 checks the empty message.
    const std::string message = round == 0 ? std::string() : random_message(random);
    const auto ran = evaluate(view, bv::app::error_page_script(message));
    ASSERT_TRUE(ran->error.empty()) << "round " << round << " (seed " << seed << "): " << ran->error
                                    << "\nmessage: " << bv::Json(message).dump();
    const auto read = evaluate(view, kReadBack);
    ASSERT_TRUE(read->value.has_value()) << read->error;
    const bv::Json shown = bv::Json::parse(*read->value);

    // Only line feeds become spaces in the expected text. '\r', tabs and every other piece must
    // show unchanged, so "\r\n" is expected as "\r ".
    std::string expected = message;
    for (char& c : expected) {
      if (c == '\n') c = ' ';
    }
    const std::string context = "round " + std::to_string(round) + ", message " + bv::Json(message).dump();
    EXPECT_EQ(shown["pre"], expected) << context;
    EXPECT_EQ(shown["panel"], "H1,PRE,P") << context;
    // No child elements in the pre means markup in the message stayed text.
    EXPECT_EQ(shown["pre_children"], 0) << context;
    EXPECT_EQ(shown["h1"], kHeading) << context;
    EXPECT_EQ(shown["hint"], kHint) << context;
    // window.__injected stays undefined, so nothing in the message ran as script, either from the
    // string literal or from the HTML.
    EXPECT_EQ(shown["injected"], false) << context;
  }
  gtk_widget_destroy(window);
}

}  // namespace
