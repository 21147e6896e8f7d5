#pragma once

// The file an update replaces: the running executable, and whether this user
// may replace it at all.

#include <functional>
#include <string>

#include "core/result.hpp"

namespace bv::update {

// The running executable as the kernel reports it (/proc/self/exe), or the
// operating system's error text.
Result<std::string> current_executable();

// Where the commands learn the executable's path; tests hand in their own.
using ExecutableSource = std::function<Result<std::string>()>;

// Succeeds when the effective user may swap a new build in at that path:
// its directory is writable and searchable for that user and lies on a file
// system mounted read-write. Otherwise the German refusal text, naming the
// directory and the operating system's reason.
Result<void> check_replaceable(const std::string& executable);

}  // namespace bv::update
