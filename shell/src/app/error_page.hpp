#pragma once

// The page that replaces the window's content when the backend cannot be
// started.

#include <string>
#include <string_view>

namespace bv::app {

// Makes a message safe as the text of the error page's <pre>, inside the
// single-quoted string of the error-page script. "&", "<" and ">" become
// HTML references, "'" and "\" get a backslash, a line feed becomes a space;
// CR, U+2028 and U+2029, which would end the string, are escaped so that the
// page still shows them as text.
std::string escape_error_message(std::string_view message);

// The script that replaces the page body with the error panel showing the
// message.
std::string error_page_script(std::string_view message);

}  // namespace bv::app
