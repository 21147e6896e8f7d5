// Where the interpreter, the backend directory and the data directory come
// from: environment plus files present -> result.

#include "app/backend_location.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/test_process.hpp"

namespace {

namespace fs = std::filesystem;
using bvtest::TempDir;

// The rows assume this built-in candidate is absent.
constexpr const char* kBuiltinPython = "/home/zorvik/.venvs/brimvale/bin/python";
// This is used as the value in rows where a variable must be treated as unset or skipped.
constexpr const char* kNotUtf8 = "/tmp/\xff\xfe";
const std::optional<std::string> kUnset = std::nullopt;

// "{T}" in a row stands for the row's temporary directory.
std::string expand(const std::string& text, const std::string& temp) {
  std::string out = text;
  // The search resumes after the inserted text, so a temporary path that itself contains "{T}"
  // cannot loop.
  for (size_t at = out.find("{T}"); at != std::string::npos; at = out.find("{T}", at + temp.size())) {
    out.replace(at, 3, temp);
  }
  return out;
}

// Entries below the temporary directory: "dir/" a directory, "a -> b" a
// symbolic link, "name:644" a file with that mode, anything else an
// executable file.
void create_entries(const std::vector<std::string>& entries, const std::string& temp) {
  // The link form is checked first, then a trailing slash. A mode is parsed as octal: "python:644"
  // gives 0644, and no mode gives 0755. Parents are created for every entry.
  for (const auto& entry : entries) {
    const size_t arrow = entry.find(" -> ");
    if (arrow != std::string::npos) {
      const fs::path link = temp + "/" + entry.substr(0, arrow);
      fs::create_directories(link.parent_path());
      fs::create_symlink(expand(entry.substr(arrow + 4), temp), link);
      continue;
    }
    if (entry.back() == '/') {
      fs::create_directories(temp + "/" + entry);
      continue;
    }
    const size_t colon = entry.find(':');
    const fs::path file = temp + "/" + entry.substr(0, colon);
    fs::create_directories(file.parent_path());
    bvtest::write_file(file, "#!/bin/sh\n");
    ::chmod(file.c_str(), colon == std::string::npos ? 0755 : std::stoi(entry.substr(colon + 1), nullptr, 8));
  }
}

// Runs the row in its own temporary directory, which is also the working
// directory (relative candidates are looked up from there).
class LocationRow {
 public:
  // All five variables are unset first, so the runner's environment cannot leak into a row. Row
  // values are set with {T} expanded, and a nullopt is passed on as is.
  LocationRow(const std::map<std::string, std::optional<std::string>>& env, const std::vector<std::string>& entries)
      : old_cwd_(fs::current_path()) {
    for (const char* name : {"BV_PYTHON", "HOME", "XDG_DATA_HOME", "BV_BACKEND_DIR", "BV_DATA_DIR"}) env_.unset(name);
    for (const auto& [name, value] : env) env_.set(name, value ? std::optional(expand(*value, temp_.path())) : value);
    create_entries(entries, temp_.path());
    fs::current_path(temp_.path());
  }
  // The old directory is restored before temp_ is removed, so the removed directory is never the
  // cwd.
  ~LocationRow() { fs::current_path(old_cwd_); }
  const std::string& temp() const { return temp_.path(); }

 private:
  TempDir temp_;
  bvtest::ScopedEnv env_;
  fs::path old_cwd_;
};

struct PythonCase {
  const char* name;
  std::map<std::string, std::optional<std::string>> env;
  std::vector<std::string> entries;
  std::optional<std::string> expected;
};

// BV_PYTHON wins whenever it is set and readable, even when empty or pointing nowhere. Otherwise
// the XDG_DATA_HOME candidate, then the HOME one, counts if its path exists after following links,
// even as a directory or a non-executable file. The path is returned unresolved, and a trailing
// slash in XDG_DATA_HOME is not doubled.
TEST(FindPython, EnvironmentAndFilesDecide) {
  ASSERT_FALSE(fs::exists(kBuiltinPython)) << "rows below assume the built-in candidate is absent";
  const std::string home_python = "{T}/home/.venvs/brimvale/bin/python";
  const PythonCase cases[] = {
      {"BV_PYTHON is taken unexamined",
       {{"BV_PYTHON", "{T}/nowhere/python"}, {"HOME", "{T}/home"}},
       {"home/.venvs/brimvale/bin/python"},
       "{T}/nowhere/python"},
      {"empty BV_PYTHON is an empty path",
       {{"BV_PYTHON", ""}, {"HOME", "{T}/home"}},
       {"home/.venvs/brimvale/bin/python"},
       ""},
      {"non-UTF-8 BV_PYTHON counts as unset",
       {{"BV_PYTHON", kNotUtf8}, {"HOME", "{T}/home"}},
       {"home/.venvs/brimvale/bin/python"},
       home_python},
      {"XDG_DATA_HOME candidate first, no doubled slash",
       {{"XDG_DATA_HOME", "{T}/xdg/"}, {"HOME", "{T}/home"}},
       {"xdg/brimvale-venv/bin/python", "home/.venvs/brimvale/bin/python"},
       "{T}/xdg/brimvale-venv/bin/python"},
      {"HOME candidate when the XDG one is missing",
       {{"XDG_DATA_HOME", "{T}/xdg"}, {"HOME", "{T}/home"}},
       {"xdg/", "home/.venvs/brimvale/bin/python"},
       home_python},
      {"non-UTF-8 XDG_DATA_HOME is skipped",
       {{"XDG_DATA_HOME", kNotUtf8}, {"HOME", "{T}/home"}},
       {"home/.venvs/brimvale/bin/python"},
       home_python},
      {"a directory counts", {{"HOME", "{T}/home"}}, {"home/.venvs/brimvale/bin/python/"}, home_python},
      {"a file without execute permission counts",
       {{"HOME", "{T}/home"}},
       {"home/.venvs/brimvale/bin/python:644"},
       home_python},
      {"a link to a file counts and is returned as the link",
       {{"XDG_DATA_HOME", "{T}/xdg"}},
       {"real-python", "xdg/brimvale-venv/bin/python -> {T}/real-python"},
       "{T}/xdg/brimvale-venv/bin/python"},
      {"a dangling link does not count",
       {{"XDG_DATA_HOME", "{T}/xdg"}, {"HOME", "{T}/home"}},
       {"xdg/brimvale-venv/bin/python -> {T}/gone", "home/.venvs/brimvale/bin/python"},
       home_python},
      {"empty HOME gives a path relative to the working directory",
       {{"HOME", ""}},
       {".venvs/brimvale/bin/python"},
       ".venvs/brimvale/bin/python"},
      {"nothing set, nothing found", {}, {"home/.venvs/brimvale/bin/python"}, std::nullopt},
      {"candidates present but their bases unset",
       {{"HOME", "{T}/elsewhere"}},
       {"home/.venvs/brimvale/bin/python", "brimvale-venv/bin/python"},
       std::nullopt},
  };
  for (const auto& row : cases) {
    LocationRow setup(row.env, row.entries);
    std::optional<std::string> expected;
    // Each row has its own temporary directory, so expected is expanded per row.
    if (row.expected) expected = expand(*row.expected, setup.temp());
    EXPECT_EQ(bv::app::find_python(), expected) << row.name;
  }
}

// A set value is returned unchecked, even when empty or missing. Unset or unreadable values give
// the built-in path.
TEST(ResolveBackendDir, EnvironmentOrBuiltin) {
  const std::string builtin = "/mnt/17 - Entwicklungen/20 - Projekte/Brimvale/backend";
  const struct {
    const char* name;
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {"set", "{T}/missing/backend", "{T}/missing/backend"},
      {"empty", "", ""},
      {"unset", kUnset, builtin},
      {"not UTF-8", kNotUtf8, builtin},
  };
  for (const auto& row : cases) {
    LocationRow setup({{"BV_BACKEND_DIR", row.value}}, {});
    EXPECT_EQ(bv::app::resolve_backend_dir(), expand(row.expected, setup.temp())) << row.name;
  }
}

// BV_DATA_DIR is used as is; otherwise the path sits below HOME. An unset HOME acts as ".", while
// an empty HOME yields a path without "./". The path is returned even when it cannot be created,
// and an empty BV_DATA_DIR creates nothing.
TEST(ResolveDataDir, PathIsReturnedAndCreatedWithParents) {
  const struct {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> entries;
    std::string expected;
    bool created;
  } cases[] = {
      {"BV_DATA_DIR as is", {{"BV_DATA_DIR", "{T}/a/b/c"}, {"HOME", "{T}/home"}}, {}, "{T}/a/b/c", true},
      {"existing directory", {{"BV_DATA_DIR", "{T}/there/"}}, {"there/"}, "{T}/there/", true},
      {"below HOME", {{"HOME", "{T}/home/"}}, {}, "{T}/home/.local/share/brimvale", true},
      {"non-UTF-8 BV_DATA_DIR falls back to HOME",
       {{"BV_DATA_DIR", kNotUtf8}, {"HOME", "{T}/home"}},
       {},
       "{T}/home/.local/share/brimvale",
       true},
      {"HOME unset: below \".\"", {}, {}, "./.local/share/brimvale", true},
      {"HOME empty: relative without \".\"", {{"HOME", ""}}, {}, ".local/share/brimvale", true},
      // Root may write anywhere, so a file in the way stands in for a
      // directory the user may not write.
      {"cannot be created: returned anyway", {{"BV_DATA_DIR", "{T}/file/data"}}, {"file:644"}, "{T}/file/data", false},
      {"empty BV_DATA_DIR", {{"BV_DATA_DIR", ""}}, {}, "", false},
  };
  for (const auto& row : cases) {
    LocationRow setup(row.env, row.entries);
    const std::string expected = expand(row.expected, setup.temp());
    EXPECT_EQ(bv::app::resolve_data_dir(), expected) << row.name;
    if (row.created) {
      EXPECT_TRUE(fs::is_directory(expected)) << row.name;
    } else if (!expected.empty()) {
      EXPECT_FALSE(fs::exists(expected)) << row.name;
    }
  }
}

TEST(ResolveDataDir, NewDirectoriesGetFullPermissionsBeforeTheUmask) {
  LocationRow setup({{"BV_DATA_DIR", "{T}/one/two"}}, {});
  // The mask is restored right after the call, so later tests keep the old one.
  const mode_t old_mask = ::umask(027);
  const std::string path = bv::app::resolve_data_dir();
  ::umask(old_mask);
  for (const std::string& dir : {setup.temp() + "/one", path}) {
    struct stat status {};
    ASSERT_EQ(::stat(dir.c_str(), &status), 0) << dir;
    // 0777 with mask 027 gives 0750, for both the intermediate and the final directory, so both
    // are created with full permissions and only the umask trims them.
    EXPECT_EQ(status.st_mode & 07777, 0750u) << dir;
  }
}

}  // namespace
