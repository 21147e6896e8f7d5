// The bridge's decisions without a window: who may call what, and the exact
// texts a page sees when a call is refused.

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "support/fake_app.hpp"
#include "webshell/bridge.hpp"

namespace {

using webshell::CommandOutcome;

// Stands in for the window side of the bridge: it records each event subscribed and emitted and
// each target opened, answers package() with a fixed PackageInfo, and open always succeeds.
class RecordingHost : public webshell::BuiltinHost {
 public:
  const webshell::PackageInfo& package() const override { return package_; }
  void subscribe(std::string_view event) override { subscribed.emplace_back(event); }
  void unsubscribe(std::string_view) override {}
  void emit(std::string_view event, const bv::Json&) override { emitted.emplace_back(event); }
  bv::Result<void> open(std::string_view target) override {
    opened.emplace_back(target);
    return {};
  }

  // Public so a test can look at what the bridge asked the host to do; every row builds a new
  // host, so the lists start empty.
  std::vector<std::string> subscribed, emitted, opened;

 private:
  // The first field and the {0, 1, 0} triple are what the "app.name" and "app.version" rows expect
  // back, with the version rendered as "0.1.0".
  webshell::PackageInfo package_{"Brimvale", {0, 1, 0}, "brimvale-desktop", "", "", ""};
};

// The built-in policy is the window label list {"main"}, a flag, and the granted built-in names.
// The rows show built-ins refused from window "other", from the backend page, and for
// "shell.execute", which is not in the list.
const webshell::AccessPolicy kPolicy{{"main"}, true, {"app.name", "app.version", "event.listen", "shell.open"}};
// Every call must carry this in its "token" member; a wrong or absent token is refused even for a
// command that would otherwise pass.
constexpr const char* kToken = "0123456789abcdef";
// The only backend origin allowed. The rows show that scheme, host and port must all match as
// written: the same host on another port is refused, and so is the same port reached under the
// name localhost.
constexpr const char* kBackend = "http://127.0.0.1:4321";

// One case: the window label and page URL a call comes from, the JSON message sent, and the
// outcome kind and value expected back.
struct Row {
  const char* name;
  std::string window;
  std::string page;
  bv::Json message;
  CommandOutcome::Kind kind;
  bv::Json value;
};

// Builds a well-formed message with an empty args object and the right token by default, so a row
// only spells out what it varies.
bv::Json call(const std::string& command, bv::Json args = bv::Json::object(), std::string token = kToken) {
  return bv::Json{{"token", token}, {"cmd", command}, {"args", std::move(args)}};
}

TEST(BridgeRules, DecodingAndPolicy) {
  using K = CommandOutcome::Kind;
  const std::string app_page = "brimvale://localhost/splash.html";
  const std::string backend_page = std::string(kBackend) + "/konten?x=1";
  // Program commands pass from both the backend and the app page, but built-ins pass only from the
  // app page. Every policy refusal reads "Command X not allowed by ACL", whether the window, the
  // origin or the token failed. Unknown names read "not found", and names are case-sensitive.
  // Argument errors name the first bad key: download_update with no args names downloadUrl, and
  // with downloadUrl given it names expectedSha256.
  const Row rows[] = {
      {"program command from the backend", "main", backend_page, call("get_current_version"), K::Resolve,
       "20260425-1956"},
      {"program command from the app's own page", "main", app_page, call("get_current_version"), K::Resolve,
       "20260425-1956"},
      {"extra members are ignored", "main", backend_page, call("get_current_version", {{"x", 1}}), K::Resolve,
       "20260425-1956"},
      {"built-in from the app's own page", "main", app_page, call("app.name"), K::Resolve, "Brimvale"},
      {"package version", "main", app_page, call("app.version"), K::Resolve, "0.1.0"},
      {"built-in from the backend", "main", backend_page, call("event.listen", {{"event", "update-progress"}}),
       K::Reject, "Command event.listen not allowed by ACL"},
      {"built-in from another window", "other", app_page, call("app.name"), K::Reject,
       "Command app.name not allowed by ACL"},
      {"built-in not granted", "main", app_page, call("shell.execute"), K::Reject,
       "Command shell.execute not allowed by ACL"},
      {"foreign origin", "main", "https://example.org/", call("get_current_version"), K::Reject,
       "Command get_current_version not allowed by ACL"},
      {"backend host, other port", "main", "http://127.0.0.1:4322/", call("get_current_version"), K::Reject,
       "Command get_current_version not allowed by ACL"},
      {"backend port, other host name", "main", "http://localhost:4321/", call("get_current_version"), K::Reject,
       "Command get_current_version not allowed by ACL"},
      {"wrong token", "main", backend_page, call("get_current_version", bv::Json::object(), "guess"), K::Reject,
       "Command get_current_version not allowed by ACL"},
      {"no token", "main", backend_page, bv::Json{{"cmd", "get_current_version"}}, K::Reject,
       "Command get_current_version not allowed by ACL"},
      {"unknown", "main", backend_page, call("format_disk"), K::Reject, "Command format_disk not found"},
      {"letter case", "main", backend_page, call("Check_For_Update"), K::Reject, "Command Check_For_Update not found"},
      {"no keys", "main", backend_page, call("download_update"), K::Reject,
       "invalid args `downloadUrl` for command `download_update`: command download_update missing required key "
       "downloadUrl"},
      {"second key missing", "main", backend_page, call("download_update", {{"downloadUrl", "u"}}), K::Reject,
       "invalid args `expectedSha256` for command `download_update`: command download_update missing required key "
       "expectedSha256"},
      {"number for a string", "main", backend_page,
       call("download_update", {{"downloadUrl", 7}, {"expectedSha256", "a"}}), K::Reject,
       "invalid args `downloadUrl` for command `download_update`: invalid type: number, expected a string"},
      {"object for a string", "main", backend_page, call("apply_update", {{"updatePath", bv::Json::object()}}),
       K::Reject, "invalid args `updatePath` for command `apply_update`: invalid type: object, expected a string"},
      {"arguments not an object", "main", backend_page, call("get_current_version", bv::Json::array()), K::Reject,
       "invalid args for command `get_current_version`: arguments must be a JSON object"},
  };
  // The policy, the allowed backend origins and the token, shared by every row.
  webshell::BridgeConfig config{&kPolicy, {kBackend}, kToken};
  for (const Row& row : rows) {
    // A new host and app for each row, so no row sees state left by another.
    RecordingHost host;
    bvtest::FakeApp app;
    // The message reaches the bridge as text, as a page sends it, so decoding is tested along with
    // the policy.
    const std::string text = row.message.dump();
    // Program commands are routed to bv::app::handle_command with the fake app; built-ins go to
    // the host.
    const CommandOutcome outcome = webshell::handle_bridge_message(
        config, webshell::BridgeCall{row.window, row.page, text}, host, &bv::app::handle_command, app);
    EXPECT_EQ(outcome.kind, row.kind) << row.name;
    EXPECT_EQ(outcome.value, row.value) << row.name;
  }
}

TEST(BridgeRules, MalformedMessagesAreRejectedNotCrashed) {
  webshell::BridgeConfig config{&kPolicy, {kBackend}, kToken};
  // These texts cover invalid JSON, an array, a non-string "cmd", a bare string and a byte that is
  // not valid UTF-8. Each must come back as a Reject outcome instead of ending the test, even
  // though the page is the allowed backend.
  for (const std::string text : {"", "{", "[]", "{\"cmd\": 5}", "\"x\"", "{\"cmd\":\"a\xff\"}"}) {
    RecordingHost host;
    bvtest::FakeApp app;
    const auto outcome =
        webshell::handle_bridge_message(config, {"main", kBackend, text}, host, &bv::app::handle_command, app);
    EXPECT_EQ(outcome.kind, CommandOutcome::Kind::Reject) << text;
  }
}

// The expected texts are compared exactly and are in German; they tell a message that is too large
// apart from one that is nested too deeply.
TEST(BridgeRules, OversizedAndDeepMessagesAreRefused) {
  webshell::BridgeConfig config{&kPolicy, {kBackend}, kToken};
  // A single 2 MiB argument makes the message larger than 2 MiB, and the row expects it refused
  // for size.
  const std::string huge =
      call("download_update", {{"downloadUrl", std::string(2 * 1024 * 1024, 'a')}, {"expectedSha256", "0"}}).dump();
  // A valid prefix with the right token and command, then 100000 nested arrays under args.x. The
  // expected text is the nesting one, so depth alone is refused, although the message is only
  // about 200 KB.
  std::string deep = R"({"token":"0123456789abcdef","cmd":"get_current_version","args":{"x":)";
  for (int i = 0; i < 100000; ++i) deep += "[";
  for (int i = 0; i < 100000; ++i) deep += "]";
  deep += "}}";
  const std::pair<std::string, std::string> rows[] = {
      {huge, "Ungültige Bridge-Nachricht: zu groß"},
      {deep, "Ungültige Bridge-Nachricht: zu tief verschachtelt"},
  };
  for (const auto& [text, expected] : rows) {
    RecordingHost host;
    bvtest::FakeApp app;
    const auto outcome =
        webshell::handle_bridge_message(config, {"main", kBackend, text}, host, &bv::app::handle_command, app);
    EXPECT_EQ(outcome.kind, CommandOutcome::Kind::Reject);
    EXPECT_EQ(outcome.value, expected);
  }
}

// origin_of lowercases the scheme and host, drops default ports (80 for http, 443 for https) as
// well as user info, path, query and fragment, and keeps IPv6 brackets. The app's own scheme is
// handled like any other. about:, data:, file:, a non-numeric port and an empty string all give an
// empty origin.
TEST(BridgeRules, OriginOf) {
  const std::pair<const char*, const char*> rows[] = {
      {"http://127.0.0.1:8000/a/b?c#d", "http://127.0.0.1:8000"},
      {"HTTP://Example.ORG:80/", "http://example.org"},
      {"https://example.org:443", "https://example.org"},
      {"https://user:pw@example.org:8443/x", "https://example.org:8443"},
      {"brimvale://localhost/splash.html", "brimvale://localhost"},
      {"http://[::1]:9000/", "http://[::1]:9000"},
      {"about:blank", ""},
      {"data:text/html,hi", ""},
      {"file:///etc/passwd", ""},
      {"http://127.0.0.1:80x/", ""},
      {"", ""},
  };
  for (const auto& [url, origin] : rows) EXPECT_EQ(webshell::origin_of(url), origin) << url;
}

}  // namespace
