#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "core/os_error.hpp"
#include "support/scoped_mount.hpp"
#include "support/test_process.hpp"
#include "update/update_target.hpp"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kRoot = 0;
constexpr uid_t kNobody = 65534;  // and its group, nogroup

// What check_replaceable says when asked by a process with these real and
// effective ids: a forked child takes them (groups to match) and sends back
// the refusal text, "" for yes. Root skips permission checks, so only a
// process that really runs as a plain user shows what a system install does.
std::optional<std::string> ask_as(uid_t real, uid_t effective, const std::string& executable) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(pipe_fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(real, effective, kRoot) != 0 ||
        ::setresuid(real, effective, kRoot) != 0) {
      ::_exit(2);
    }
    const auto answer = bv::update::check_replaceable(executable);
    const std::string text = answer ? "" : answer.error();
    const bool sent = ::write(pipe_fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(sent ? 0 : 3);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[512];
  ssize_t count = 0;
  while ((count = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(count));
  ::close(pipe_fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

TEST(UpdateTarget, ReplaceableOnlyWhereTheEffectiveUserMayChangeTheDirectory) {
  if (::geteuid() != kRoot) GTEST_SKIP() << "needs root to take other user ids";
  bvtest::TempDir root;
  ::chmod(root.path().c_str(), 0755);  // a plain user must reach bin/
  const std::string bin = root / "bin";
  const std::string executable = bin + "/brimvale-desktop";

  struct Row {
    const char* name;
    uid_t owner;  // of bin/
    mode_t mode;  // of bin/
    uid_t real;
    uid_t effective;
    bool read_only_mount;
    int refused_with;  // 0: replaceable
  };
  const Row rows[] = {
      {"plain user, root's directory (system install)", kRoot, 0755, kNobody, kNobody, false, EACCES},
      {"plain user, own directory", kNobody, 0755, kNobody, kNobody, false, 0},
      {"plain user, may write but not search", kRoot, 0752, kNobody, kNobody, false, EACCES},
      // The effective user is the one who renames; the real one must not
      // decide in either direction.
      {"effective plain user, real root", kRoot, 0755, kRoot, kNobody, false, EACCES},
      {"effective root, real plain user", kRoot, 0755, kNobody, kRoot, false, 0},
      {"root, own directory", kRoot, 0755, kRoot, kRoot, false, 0},
      {"root, read-only file system", kRoot, 0755, kRoot, kRoot, true, EROFS},
  };
  for (const auto& row : rows) {
    fs::remove_all(bin);
    fs::create_directories(bin);
    bvtest::write_file(executable, "installed build");
    ::chmod(executable.c_str(), 0755);
    ASSERT_EQ(::chown(bin.c_str(), row.owner, row.owner), 0) << row.name;
    ::chmod(bin.c_str(), row.mode);
    std::optional<bvtest::ScopedMount> mount;
    if (row.read_only_mount) {
      mount.emplace(bin, bin, nullptr, MS_BIND, true);
      if (!mount->mounted()) GTEST_SKIP() << "needs permission to mount";
    }

    const auto answer = ask_as(row.real, row.effective, executable);
    ASSERT_TRUE(answer.has_value()) << row.name << ": the child could not take the ids or answer";
    if (row.refused_with == 0) {
      EXPECT_EQ(*answer, "") << row.name;
    } else {
      EXPECT_EQ(*answer, "Update nicht möglich: Programmverzeichnis " + bin + " ist nicht beschreibbar (" +
                             bv::os_error_text(row.refused_with) +
                             ") \u2014 eine Systeminstallation aktualisiert der Administrator")
          << row.name;
    }
  }
}

}  // namespace
