#include "app/backend_location.hpp"

#include <sys/stat.h>

#include <vector>

#include "core/env.hpp"

namespace bv::app {
namespace {

constexpr std::string_view kXdgCandidate = "brimvale-venv/bin/python";
constexpr std::string_view kHomeCandidate = ".venvs/brimvale/bin/python";
constexpr std::string_view kBuiltinPython = "/home/zorvik/.venvs/brimvale/bin/python";
constexpr std::string_view kBuiltinBackendDir = "/mnt/17 - Entwicklungen/20 - Projekte/Brimvale/backend";
constexpr std::string_view kDataDirBelowHome = ".local/share/brimvale";

// Any object counts, even a directory or a file nobody may execute: a wrong
// choice shows up as a start failure with the system's own text, which tells
// the user more than a silent skip would. Symbolic links are followed.
bool exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// mkdir -p with mode 0777 (the umask applies); every error is ignored, and
// the backend is told the path regardless.
void create_directories(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0777);
  }
  if (!path.empty()) ::mkdir(path.c_str(), 0777);
}

}  // namespace

std::optional<std::string> find_python() {
  if (auto python = env_var("BV_PYTHON")) return python;
  const auto home = env_var("HOME");
  std::vector<std::string> candidates;
  if (const auto data_home = env_var("XDG_DATA_HOME")) candidates.push_back(join_path(*data_home, kXdgCandidate));
  if (home) candidates.push_back(join_path(*home, kHomeCandidate));
  candidates.emplace_back(kBuiltinPython);
  for (auto& candidate : candidates) {
    if (exists(candidate)) return std::move(candidate);
  }
  return std::nullopt;
}

std::string resolve_backend_dir() {
  if (auto dir = env_var("BV_BACKEND_DIR")) return std::move(*dir);
  return std::string(kBuiltinBackendDir);
}

std::string resolve_data_dir() {
  std::string path;
  if (auto dir = env_var("BV_DATA_DIR")) {
    path = std::move(*dir);
  } else {
    const auto home = env_var("HOME");
    path = join_path(home ? *home : std::string("."), kDataDirBelowHome);
  }
  create_directories(path);
  return path;
}

}  // namespace bv::app
