#include "app/error_page.hpp"

namespace bv::app {
namespace {

constexpr std::string_view kScriptHead =
    "document.body.innerHTML = '<div style=\"padding:2em;font-family:sans-serif;background:#0f1419;"
    "color:#f87171;height:100vh\"><h1>Backend konnte nicht gestartet werden</h1><pre style=\"background:#1a2028;"
    "padding:1em;border-radius:.5em\">";
constexpr std::string_view kScriptTail =
    "</pre><p>Setze <code>BV_PYTHON</code> und <code>BV_BACKEND_DIR</code> als Umgebungsvariablen.</p></div>';";

}  // namespace

// The message passes through two parsers: the JavaScript string literal and
// then innerHTML. Each character is handled once, so the references added for
// HTML are never escaped again and vice versa.
std::string escape_error_message(std::string_view message) {
  std::string escaped;
  escaped.reserve(message.size() + message.size() / 8);
  for (size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '\'':
        escaped += "\\'";
        break;
      case '\\':
        escaped += "\\\\";
        break;
      case '\n':
        escaped += ' ';
        break;
      // A raw CR ends the literal, and "\r" would reach the HTML parser,
      // which turns it into a line break; the reference keeps it a CR, which
      // the page shows as a space like the line feed.
      case '\r':
        escaped += "&#13;";
        break;
      // Keeps the script free of NUL bytes; "\0" could turn into an octal
      // escape with a digit after it.
      case '\0':
        escaped += "\\x00";
        break;
      default: {
        // U+2028 and U+2029 (E2 80 A8/A9) are line terminators to older
        // JavaScript parsers.
        if (c == '\xE2' && i + 2 < message.size() && message[i + 1] == '\x80' &&
            (message[i + 2] == '\xA8' || message[i + 2] == '\xA9')) {
          escaped += message[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          escaped += c;
        }
      }
    }
  }
  return escaped;
}

std::string error_page_script(std::string_view message) {
  std::string script(kScriptHead);
  script += escape_error_message(message);
  script += kScriptTail;
  return script;
}

}  // namespace bv::app
