#pragma once

#include <string>

namespace bv {

// The system's description of an error number in the form the product shows
// everywhere: "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// Same for the current errno.
std::string last_os_error();

}  // namespace bv
