/*
 * Exercises the swap that installs a staged update: first the backup naming rule of
 * backup_path_for, then apply_update against a temporary tree with an installed build under bin/
 * and a staged build under tmp/. Each swap test runs twice. The bool parameter goes into the third
 * field of SwapEnvironment, and the two instances are named HardLink and TwoRenames. A successful
 * swap must leave the new build in place with its mode, remove the backup and the staged file,
 * call the stop callback once and restart once. Every refused or failed swap must leave the tree
 * as expect_unchanged describes.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "core/os_error.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_mount.hpp"
#include "support/test_process.hpp"
#include "update/update_swap.hpp"

namespace {

namespace fs = std::filesystem;
using bvtest::ScopedMount;

TEST(UpdateSwapRules, BackupName) {
  struct Row {
    const char* executable;
    const char* backup;
  };
  // Only the last extension of the file name is replaced by .old, and .old is appended where there
  // is none. A leading dot as in .hidden is not an extension, a bare trailing dot counts as an
  // empty extension, and a dot in a directory name is ignored.
  const Row rows[] = {
      {"/opt/brimvale/brimvale-desktop", "/opt/brimvale/brimvale-desktop.old"},
      {"/opt/app.bin", "/opt/app.old"},
      {"/opt/a.b.c", "/opt/a.b.old"},
      {"/opt/.hidden", "/opt/.hidden.old"},
      {"/opt/.hidden.bin", "/opt/.hidden.old"},
      {"/opt/name.", "/opt/name.old"},
      {"/opt.d/app", "/opt.d/app.old"},
      {"app", "app.old"},
  };
  for (const auto& row : rows) EXPECT_EQ(bv::update::backup_path_for(row.executable), row.backup) << row.executable;
}

// An installed build in bin/ and a verified download in the staging
// directory under tmp/, as download_update leaves it.
class UpdateSwapTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    fs::create_directories(bin_dir());
    bvtest::write_file(executable(), "old build");
    ::chmod(executable().c_str(), 0755);
  }

  // Called after any mount on tmp/ is in place.
  void stage(const std::string& content = "new build") {
    fs::create_directories(staging_dir());
    ::chmod(staging_dir().c_str(), 0700);
    bvtest::write_file(staging_file(), content);
    ::chmod(staging_file().c_str(), 0755);
  }

  bv::update::SwapEnvironment environment() const {
    // The executable source always yields the fixture's executable path, and GetParam() picks the
    // backup kind.
    return {temp_dir(), [path = executable()]() -> bv::Result<std::string> { return path; }, GetParam()};
  }

  bv::Result<void> apply(const std::string& update_path) {
    // The stop callback adds 1 while app_.restarts is still 0 and 100 once a restart has happened.
    // A final count of exactly 1 therefore proves one stop made before the restart; a late call
    // would give 101 and a second early call 2.
    return bv::update::apply_update(
        app_, update_path, [this] { stops_before_restart_ += app_.restarts == 0 ? 1 : 100; }, environment());
  }

  // What a failed swap must leave: the old build at its path, no backup,
  // nothing restarted.
  void expect_unchanged(const std::string& name) {
    EXPECT_EQ(bvtest::read_file(executable()), "old build") << name;
    EXPECT_FALSE(fs::exists(backup())) << name;
    EXPECT_EQ(app_.restarts, 0) << name;
    EXPECT_EQ(stops_before_restart_, 0) << name;
  }

  std::string bin_dir() const { return root_ / "bin"; }
  std::string executable() const { return root_ / "bin/brimvale-desktop"; }
  std::string backup() const { return root_ / "bin/brimvale-desktop.old"; }
  std::string temp_dir() const { return root_ / "tmp"; }
  std::string staging_dir() const { return root_ / "tmp/brimvale-update"; }
  std::string staging_file() const { return root_ / "tmp/brimvale-update/brimvale-desktop.new"; }

  bvtest::TempDir root_;
  bvtest::FakeApp app_;
  int stops_before_restart_ = 0;
};

INSTANTIATE_TEST_SUITE_P(BackupKinds, UpdateSwapTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "HardLink" : "TwoRenames"; });

TEST_P(UpdateSwapTest, SwapsAndRestarts) {
  // Runs the swap once on a clean bin/ and once with a leftover backup, which must not block the
  // swap and must be gone afterwards.
  for (const bool stale_backup : {false, true}) {
    const std::string name = stale_backup ? "stale backup" : "clean";
    bvtest::write_file(executable(), "old build");
    if (stale_backup) bvtest::write_file(backup(), "left from an earlier attempt");
    stage();
    // Both passes share one fixture, so the counters and the log capture are reset for each pass.
    app_.restarts = 0;
    stops_before_restart_ = 0;
    bvtest::LogCapture logs;

    auto applied = apply(staging_file());
    ASSERT_TRUE(applied) << name << ": " << applied.error();
    EXPECT_EQ(bvtest::read_file(executable()), "new build") << name;
    struct stat status {};
    ASSERT_EQ(::stat(executable().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u) << name;
    EXPECT_FALSE(fs::exists(backup())) << name;
    EXPECT_FALSE(fs::exists(staging_file())) << name;
    EXPECT_TRUE(fs::is_directory(staging_dir())) << name;
    // The backend is stopped first, then the shell restarts once.
    EXPECT_EQ(stops_before_restart_, 1) << name;
    EXPECT_EQ(app_.restarts, 1) << name;
    EXPECT_EQ(logs.texts(),
              (std::vector<std::string>{"Tausche Binary: " + executable(), "Update aktiv \u2014 Restart"}))
        << name;
  }
}

TEST_P(UpdateSwapTest, AcceptsOnlyTheStagingFile) {
  stage();
  fs::create_directories(root_ / "dangling");
  const std::string dangling_tmp = root_ / "dangling";
  fs::create_directories(dangling_tmp + "/brimvale-update");
  fs::create_symlink(root_ / "nowhere", dangling_tmp + "/brimvale-update/brimvale-desktop.new");
  struct Row {
    const char* name;
    std::string update_path;
    std::string temp_dir;
  };
  // Only the exact staging path under env.temp_dir is taken. The same file spelled with /./ is
  // refused, so paths are compared as text. A missing file or a dangling link at that path is
  // refused too, all with one message and before anything is logged.
  const Row rows[] = {
      {"an existing executable", executable(), temp_dir()},
      {"the staging file by another spelling", temp_dir() + "/./brimvale-update/brimvale-desktop.new", temp_dir()},
      {"staging file missing", root_ / "empty/brimvale-update/brimvale-desktop.new", root_ / "empty"},
      {"dangling link at the staging file", dangling_tmp + "/brimvale-update/brimvale-desktop.new", dangling_tmp},
  };
  for (const auto& row : rows) {
    bvtest::LogCapture logs;
    auto env = environment();
    env.temp_dir = row.temp_dir;
    // A null stop callback is enough because every row fails before the swap.
    auto applied = bv::update::apply_update(app_, row.update_path, nullptr, env);
    ASSERT_FALSE(applied) << row.name;
    EXPECT_EQ(applied.error(), "Update-Datei nicht gefunden") << row.name;
    EXPECT_TRUE(logs.texts().empty()) << row.name;
    expect_unchanged(row.name);
    EXPECT_EQ(bvtest::read_file(staging_file()), "new build") << row.name;
  }

  auto env = environment();
  // When the executable's own path cannot be found, its OS error text comes back behind a
  // current_exe: prefix.
  env.executable = []() -> bv::Result<std::string> { return bv::fail(bv::os_error_text(ENOENT)); };
  auto applied = bv::update::apply_update(app_, staging_file(), nullptr, env);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "current_exe: No such file or directory (os error 2)");
  expect_unchanged("no executable path");
  EXPECT_EQ(bvtest::read_file(staging_file()), "new build");
}

TEST_P(UpdateSwapTest, SystemInstallIsRefusedBeforeTheSwap) {
  // A read-only mount makes the installed build unreplaceable; without permission to mount, the
  // test is skipped.
  auto read_only = ScopedMount::read_only(bin_dir());
  if (!read_only.mounted()) GTEST_SKIP() << "needs permission to mount";
  stage();
  bvtest::LogCapture logs;
  auto applied = apply(staging_file());
  ASSERT_FALSE(applied);
  const auto refusal = bv::update::check_replaceable(executable());
  ASSERT_FALSE(refusal);
  // The refusal must be exactly the text that check_replaceable gives for the same path.
  EXPECT_EQ(applied.error(), refusal.error());
  EXPECT_TRUE(logs.texts().empty());  // refused before "Tausche Binary"
  expect_unchanged("read-only");
  EXPECT_EQ(bvtest::read_file(staging_file()), "new build");
}

TEST_P(UpdateSwapTest, OtherFileSystemFailsAsRenameAndKeepsTheOldBuild) {
  fs::create_directories(temp_dir());
  // A tmpfs on tmp/ puts the staged file on another file system, so moving it into bin/ fails with
  // EXDEV behind a Rename: prefix, and the old build must survive with either backup kind.
  ScopedMount memory("tmpfs", temp_dir(), "tmpfs", 0);
  if (!memory.mounted()) GTEST_SKIP() << "needs permission to mount";
  stage();
  auto applied = apply(staging_file());
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "Rename: " + bv::os_error_text(EXDEV));
  expect_unchanged("cross-device");
  EXPECT_EQ(bvtest::read_file(staging_file()), "new build");
}

}  // namespace
