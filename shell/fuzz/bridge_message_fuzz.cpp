// Arbitrary page messages through the bridge: every call settles with a
// resolve or a reject, none crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/commands.hpp"
#include "webshell/bridge.hpp"

namespace {

// Host stub that subscribes to nothing, emits nowhere and refuses every open request with a
// failure, so no handler can reach the desktop.
class NullHost : public webshell::BuiltinHost {
 public:
  const webshell::PackageInfo& package() const override { return package_; }
  void subscribe(std::string_view) override {}
  void unsubscribe(std::string_view) override {}
  void emit(std::string_view, const bv::Json&) override {}
  bv::Result<void> open(std::string_view) override { return bv::fail("nicht im Test"); }

 private:
  webshell::PackageInfo package_{"Brimvale", {0, 1, 0}, "brimvale-desktop", "", "", ""};
};

class NullApp : public webshell::AppHandle {
 public:
  webshell::Window* window(std::string_view) override { return nullptr; }
  void emit(std::string_view, const bv::Json&) override {}
  void restart() override { std::abort(); }  // no fuzz input may get this far
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static so the policy outlives every run; config keeps a pointer to it.
  static const webshell::AccessPolicy policy{{"main"}, true, {"app.name", "app.version", "event.listen"}};
  static const webshell::BridgeConfig config{&policy, {"http://127.0.0.1:4321"}, "t"};
  NullHost host;
  NullApp app;
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  for (const char* page : {"http://127.0.0.1:4321/", "brimvale://localhost/splash.html"}) {
    const auto outcome =
        webshell::handle_bridge_message(config, {"main", page, message}, host, &bv::app::handle_command, app);
    // NoReply would leave the page's call unsettled forever, so any input that yields it counts as
    // a crash.
    if (outcome.kind == webshell::CommandOutcome::Kind::NoReply) std::abort();
  }
  return 0;
}
