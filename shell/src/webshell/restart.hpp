#pragma once

#include <string>
#include <vector>

#include "core/result.hpp"

namespace webshell {

// How this process was started: the executable's path at start-up (it may be
// replaced on disk later, by design) and the full argument vector.
struct LaunchInfo {
  std::string executable;
  std::vector<std::string> argv;  // argv[0] included
};

LaunchInfo capture_launch_info();

// Starts the executable again with the same arguments, with default signal
// dispositions and an empty signal mask.
bv::Result<void> spawn_again(const LaunchInfo& launch);

}  // namespace webshell
