// The command bridge in a real web view: which pages get it, what they may
// call, the rejection texts they see and events from the shell.

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "gui/harness.hpp"
#include "support/test_process.hpp"

namespace {

using namespace std::chrono_literals;
using bvtest::gui::eval_js;
using bvtest::gui::StaticServer;
using bvtest::gui::Value;

// Settles one invoke() in the page and reports {ok, value}.
std::string invoke_js(const std::string& command, const std::string& args_js) {
  // Builds a function body for eval_js, which runs it as an async function so that await is
  // allowed. dump() writes the command as a quoted and escaped JSON string, which is also a valid
  // JS literal. A rejection is reported with the thrown value itself.
  return "try { return {ok: true, value: await window.brimvale.invoke(" + bv::Json(command).dump() + ", " + args_js +
         ")}; } catch (e) { return {ok: false, value: e}; }";
}

// The shape a failed invoke has after invoke_js, carrying the exact rejection text.
Value rejected(const std::string& text) { return Value{{"ok", false}, {"value", text}}; }

TEST(Bridge, BackendOriginGetsProgramCommandsOnly) {
  bvtest::TempDir trusted_dir;
  bvtest::TempDir foreign_dir;
  // The two servers listen on different ports and so are different origins. Only the first is
  // added as trusted below.
  StaticServer trusted(trusted_dir.path());
  StaticServer foreign(foreign_dir.path());
  bvtest::write_file(trusted_dir / "page.html", "<!doctype html><title>t</title><p>backend page</p>");
  // A foreign iframe inside a trusted page tries the message channel directly.
  bvtest::write_file(trusted_dir / "framed.html",
                     "<!doctype html><script>window.frameReport = new Promise((resolve) => "
                     "addEventListener('message', (e) => resolve(e.data)));</script>"
                     "<iframe src='" +
                         foreign.origin() + "/frame.html'></iframe>");
  // The foreign frame skips window.brimvale and posts straight to the native message handler, then
  // passes either the reply or the error up to its parent through postMessage.
  bvtest::write_file(foreign_dir / "frame.html",
                     "<!doctype html><script>"
                     "const report = (r) => parent.postMessage(r, '*');"
                     "const channel = window.webkit.messageHandlers.brimvale;"
                     "channel.postMessage(JSON.stringify({cmd: 'get_current_version', args: {}}))"
                     "  .then((reply) => report({hasBridge: typeof window.brimvale, reply: JSON.parse(reply)}),"
                     "        (error) => report({hasBridge: typeof window.brimvale, error: String(error)}));"
                     "</script>");
  bvtest::write_file(foreign_dir / "page.html", "<!doctype html><title>f</title>");

  webshell::BuildContext context = bvtest::gui::test_context();
  webshell::Builder builder;
  // Set inside setup so the test fails if run() returns without ever calling it.
  bool ran = false;
  builder.set_command_handler(&bv::app::handle_command)
      .add_trusted_origin(trusted.origin())
      .set_setup([&](webshell::AppHandle&) {
        // Declared first, so it is destroyed last in the lambda, and that also happens when a
        // failing ASSERT returns early.
        bvtest::gui::CloseWindowsOnExit closer;
        ran = true;
        ASSERT_TRUE(bvtest::gui::load_and_wait(trusted.origin() + "/page.html"));
        // An undefined args value is accepted for a command that takes no arguments.
        EXPECT_EQ(eval_js(invoke_js("get_current_version", "undefined")),
                  (Value{{"ok", true}, {"value", "20260425-1956"}}));
        // Members no command asks for are ignored.
        EXPECT_EQ(eval_js(invoke_js("get_current_version", "{extra: [1, 2]}")),
                  (Value{{"ok", true}, {"value", "20260425-1956"}}));

        // Each row pairs an invoke with its exact rejection text. The two missing-key rows show
        // that keys are checked in order: with {} downloadUrl is reported, and once it is present
        // expectedSha256 is reported next.
        const struct {
          const char* name;
          std::string command;
          std::string args;
          std::string expected;
        } rows[] = {
            {"built-in from the backend", "event.listen", "{event: 'update-progress'}",
             "Command event.listen not allowed by ACL"},
            {"unknown", "launch_rockets", "{}", "Command launch_rockets not found"},
            {"case differs", "Get_Current_Version", "{}", "Command Get_Current_Version not found"},
            {"first key missing", "download_update", "{}",
             "invalid args `downloadUrl` for command `download_update`: command download_update missing required "
             "key downloadUrl"},
            {"second key missing", "download_update", "{downloadUrl: 'x'}",
             "invalid args `expectedSha256` for command `download_update`: command download_update missing "
             "required key expectedSha256"},
            {"number for a string", "download_update", "{downloadUrl: 5, expectedSha256: 'a'}",
             "invalid args `downloadUrl` for command `download_update`: invalid type: number, expected a string"},
            {"null for a string", "apply_update", "{updatePath: null}",
             "invalid args `updatePath` for command `apply_update`: invalid type: null, expected a string"},
        };
        for (const auto& row : rows) {
          // Prints the row name on failure, since every row goes through the same assertion.
          EXPECT_EQ(eval_js(invoke_js(row.command, row.args)), rejected(row.expected)) << row.name;
        }

        // Hostile input gets a clear rejection and the window keeps answering.
        auto bad = eval_js(
            "const settle = (p) => p.then((v) => ({ok: true, value: v}), (e) => ({ok: false, value: String(e)}));"
            "let deep = []; for (let i = 0; i < 1000; ++i) deep = [deep];"
            "return [await settle(window.brimvale.invoke('download_update',"
            "                     {downloadUrl: 'a'.repeat(3000000), expectedSha256: 'x'})),"
            "        await settle(window.brimvale.invoke('get_current_version', {deep})),"
            "        await settle(window.brimvale.invoke('download_update',"
            "                     {downloadUrl: 'https://x/' + String.fromCharCode(0xd800), expectedSha256: 'x'}))];");
        ASSERT_TRUE(bad.has_value());
        EXPECT_EQ((*bad)[0], rejected("Ungültige Bridge-Nachricht: zu groß"));
        EXPECT_EQ((*bad)[1], rejected("Ungültige Bridge-Nachricht: zu tief verschachtelt"));
        // Only the common prefix is checked for the surrogate case; the rest of its text is not
        // pinned.
        EXPECT_EQ((*bad)[2]["ok"], false);
        EXPECT_NE((*bad)[2]["value"].get<std::string>().find("Ungültige Bridge-Nachricht"), std::string::npos)
            << (*bad)[2];
        // The same call as at the start must still succeed after the hostile input.
        EXPECT_EQ(eval_js(invoke_js("get_current_version", "undefined")),
                  (Value{{"ok", true}, {"value", "20260425-1956"}}));

        ASSERT_TRUE(bvtest::gui::load_and_wait(trusted.origin() + "/framed.html"));
        auto frame = eval_js("return await window.frameReport;");
        ASSERT_TRUE(frame.has_value());
        // typeof gives the string "undefined", so the frame had no bridge object. Its direct call
        // still gets a reply, which is a rejection by the ACL.
        EXPECT_EQ((*frame)["hasBridge"], "undefined");
        EXPECT_EQ((*frame)["reply"],
                  (Value{{"ok", false}, {"value", "Command get_current_version not allowed by ACL"}}));

        ASSERT_TRUE(bvtest::gui::load_and_wait(foreign.origin() + "/page.html"));
        // A foreign top-level page gets no bridge either, and the raw channel rejects it the same
        // way.
        EXPECT_EQ(eval_js("return typeof window.brimvale;"), "undefined");
        EXPECT_EQ(eval_js("const reply = await window.webkit.messageHandlers.brimvale.postMessage("
                          "JSON.stringify({cmd: 'get_current_version', args: {}})); return JSON.parse(reply);"),
                  (Value{{"ok", false}, {"value", "Command get_current_version not allowed by ACL"}}));
      });
  // run() returns once setup has finished and the windows are closed; ok() reports whether the run
  // succeeded.
  ASSERT_TRUE(builder.run(context).ok());
  EXPECT_TRUE(ran);
}

TEST(Bridge, AppPagesUseBuiltinsAndReceiveEvents) {
  webshell::BuildContext context = bvtest::gui::test_context();
  webshell::Builder builder;
  bool ran = false;
  // No trusted origin is added here, so every call comes from the app's own page.
  builder.set_command_handler(&bv::app::handle_command).set_setup([&](webshell::AppHandle& app) {
    bvtest::gui::CloseWindowsOnExit closer;
    ran = true;
    EXPECT_EQ(eval_js(invoke_js("app.name", "undefined")), (Value{{"ok", true}, {"value", "Brimvale"}}));
    EXPECT_EQ(eval_js(invoke_js("app.version", "undefined")), (Value{{"ok", true}, {"value", "0.1.0"}}));
    // Not granted to anyone, not even the app's own pages.
    EXPECT_EQ(eval_js(invoke_js("shell.execute", "{}")), rejected("Command shell.execute not allowed by ACL"));

    // Nothing is kept for pages that subscribe later.
    app.emit("update-progress", bv::Json{{"downloaded", 1}, {"total", 9}});
    // listen resolves to an unsubscribe function, kept in window.stop for use below.
    ASSERT_TRUE(eval_js("window.got = []; window.stop = await window.brimvale.listen('update-progress', "
                        "(e) => window.got.push(e.payload)); return true;")
                    .has_value());
    app.emit("update-progress", bv::Json{{"downloaded", 4096}, {"total", 8192}});
    app.emit("other-event", bv::Json{{"x", 1}});
    app.emit("update-progress", bv::Json{{"downloaded", 8192}, {"total", 8192}});
    // Events arrive asynchronously, so the main loop is pumped until both update-progress payloads
    // are in. other-event must not be counted. The inner eval_js pumps the loop itself, with a 2
    // second limit.
    ASSERT_TRUE(bvtest::gui::pump_until([] { return eval_js("return window.got.length;", 2s) == Value(2); }, 5s));
    EXPECT_EQ(eval_js("return window.got;"),
              (Value::array({{{"downloaded", 4096}, {"total", 8192}}, {{"downloaded", 8192}, {"total", 8192}}})));

    ASSERT_TRUE(eval_js("await window.stop(); return true;").has_value());
    app.emit("update-progress", bv::Json{{"downloaded", 1}, {"total", 1}});
    // Pumps the loop so that an event delivered by mistake would have time to arrive before the
    // count is checked.
    bvtest::gui::pump_for(300ms);
    EXPECT_EQ(eval_js("return window.got.length;"), 2);
  });
  ASSERT_TRUE(builder.run(context).ok());
  EXPECT_TRUE(ran);
}

}  // namespace
