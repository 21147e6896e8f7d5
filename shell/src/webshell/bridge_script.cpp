/*
 * Builds the JavaScript injected into pages and the snippets that deliver events to it.
 * bridge_script fills the template's placeholders with JSON-encoded values, so the token, origins
 * and names enter the page only as literals. The dispatcher's window property name is derived from
 * the token, and emit_script calls that same name, so events reach only a page script built with
 * the same token. In the page, invoke sends {token, cmd, args} and turns the reply's ok flag into
 * resolve or reject. listen counts local listeners, so event.unlisten is sent only when the last
 * one for a name is removed.
 */
#include "webshell/bridge_script.hpp"

#include <fmt/format.h>

#include "core/json.hpp"

namespace webshell {
namespace {

// The replace handler puts U+FFFD in place of invalid UTF-8 instead of throwing.
std::string js_string(std::string_view text) {
  // ASCII-only JSON is also a valid JavaScript literal (U+2028 included).
  return bv::Json(std::string(text)).dump(-1, ' ', true, bv::Json::error_handler_t::replace);
}

constexpr std::string_view kTemplate = R"JS((() => {
  "use strict";
  const token = @TOKEN@;
  const origins = @ORIGINS@;
  const here = window.location.protocol + "//" + window.location.host;
  if (window.top !== window || !origins.includes(here)) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[@HANDLER@];
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const listeners = new Map();

  function invoke(command, args) {
    let text;
    try {
      text = JSON.stringify({ token, cmd: String(command), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return post(text).then((reply) => {
      const answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.value;
    }, (error) => { throw String(error && error.message ? error.message : error); });
  }

  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("handler must be a function");
    const name = String(event);
    return invoke("event.listen", { event: name }).then(() => {
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = (payload) => handler({ event: name, payload });
      listeners.get(name).add(entry);
      return () => {
        const set = listeners.get(name);
        if (!set || !set.delete(entry)) return Promise.resolve();
        if (set.size > 0) return Promise.resolve();
        listeners.delete(name);
        return invoke("event.unlisten", { event: name });
      };
    });
  }

  Object.defineProperty(window, @DISPATCH@, {
    value: (event, payload) => {
      for (const entry of Array.from(listeners.get(event) || [])) {
        try { entry(payload); } catch (error) { console.error(error); }
      }
    },
    enumerable: false, configurable: false, writable: false,
  });
  Object.defineProperty(window, "brimvale", {
    value: Object.freeze({ invoke, listen }),
    enumerable: true, configurable: false, writable: false,
  });
})();
)JS";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains a placeholder is
  // not expanded again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string dispatch_name(std::string_view token) { return fmt::format("__brimvaleEmit_{}", token); }

}  // namespace

std::string bridge_script(std::string_view token, const std::vector<std::string>& origins) {
  bv::Json origin_list = bv::Json::array();
  for (const auto& origin : origins) origin_list.push_back(origin);
  std::string script(kTemplate);
  replace_all(script, "@TOKEN@", js_string(token));
  // Dumped ASCII-only like js_string, so non-ASCII origins still form a valid literal.
  replace_all(script, "@ORIGINS@", origin_list.dump(-1, ' ', true, bv::Json::error_handler_t::replace));
  replace_all(script, "@HANDLER@", js_string(kBridgeHandlerName));
  replace_all(script, "@DISPATCH@", js_string(dispatch_name(token)));
  return script;
}

// payload_json goes in unquoted and must already be JSON text. The window[…] && guard makes the
// snippet do nothing where no dispatcher was installed.
std::string emit_script(std::string_view token, std::string_view event, const std::string& payload_json) {
  return fmt::format("window[{}] && window[{}]({}, {});", js_string(dispatch_name(token)),
                     js_string(dispatch_name(token)), js_string(event), payload_json);
}

}  // namespace webshell
