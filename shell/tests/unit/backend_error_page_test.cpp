/*
 * Checks escape_error_message against a table of inputs and their exact escaped forms, then pins
 * error_page_script to one complete string, so the escaped message is shown sitting inside a fixed
 * single-quoted innerHTML assignment.
 */
#include "app/error_page.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each character is escaped on its own, with no notion of an already-escaped sequence. For
// example, the input backslash-quote becomes a doubled backslash followed by backslash-quote, and
// "&lt;" gets its ampersand escaped again. The NUL becomes \x00 rather than \0, so the following
// "1" cannot join it as an octal digit.
TEST(ErrorPage, EscapingTable) {
  const struct {
    const char* name;
    std::string message;
    std::string escaped;
  } cases[] = {
      {"German text stays", "Backend antwortet nicht (Timeout) — Größe…", "Backend antwortet nicht (Timeout) — Größe…"},
      {"HTML specials become references", "a & b < c > d", "a &amp; b &lt; c &gt; d"},
      {"ampersand of an existing reference too", "&lt;", "&amp;lt;"},
      {"quote gets a backslash", "it's", "it\\'s"},
      {"line feed becomes a space", "eins\nzwei\n", "eins zwei "},
      {"backslash doubled", "C:\\temp\\", "C:\\\\temp\\\\"},
      {"backslash before a quote", "\\'", "\\\\\\'"},
      {"carriage return as a reference", "a\r\nb", "a&#13; b"},
      {"line and paragraph separators escaped", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"NUL cannot become an octal escape",
       std::string("\0"
                   "1",
                   2),
       "\\x001"},
      {"double quote and other bytes unchanged", "\"\t\x01`${x}", "\"\t\x01`${x}"},
      {"cut-off multibyte sequence unchanged", "\xE2\x80", "\xE2\x80"},
  };
  // Rows are reported by name, so one failing row does not hide the others.
  for (const auto& row : cases) {
    EXPECT_EQ(bv::app::escape_error_message(row.message), row.escaped) << row.name;
  }
}

TEST(ErrorPage, ScriptIsTheFixedPanelAroundTheEscapedMessage) {
  // The input's line feed turns into the space before &lt;x&gt;, and both quotes get backslashes,
  // as the table rules say.
  EXPECT_EQ(bv::app::error_page_script("Tom & 'Jerry'\n<x>"),
            "document.body.innerHTML = '<div style=\"padding:2em;font-family:sans-serif;background:#0f1419;"
            "color:#f87171;height:100vh\"><h1>Backend konnte nicht gestartet werden</h1><pre "
            "style=\"background:#1a2028;padding:1em;border-radius:.5em\">Tom &amp; \\'Jerry\\' &lt;x&gt;</pre><p>Setze "
            "<code>BV_PYTHON</code> und <code>BV_BACKEND_DIR</code> als Umgebungsvariablen.</p></div>';");
}

}  // namespace
