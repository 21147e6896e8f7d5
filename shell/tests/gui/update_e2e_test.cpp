// The whole update path in the real program: a copy of the program, started
// with arguments in a directory of its own, shows a backend page that checks,
// downloads and applies the newer build published on the registry stand-in;
// the program ends, and the new build starts in its place with the same
// arguments while nothing of the old instance is left.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/test_process.hpp"
#include "support/update_fixture_server.hpp"

namespace {

using bvtest::eventually;

using bvtest::sha256_hex;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bvtest::TestProcess;
using bvtest::UpdateFixtureServer;

constexpr const char* kNewVersion = "99990101-0000";
constexpr const char* kNewFileName = "brimvale-desktop-99990101-0000";

// The steps the backend page reported, in order.
std::vector<nlohmann::json> reported_steps(const std::string& data_dir) {
  std::vector<nlohmann::json> steps;
  std::istringstream lines(bvtest::read_file(data_dir + "/steps.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    steps.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return steps;
}

std::string describe(const std::vector<nlohmann::json>& steps) {
  std::string text;
  for (const auto& step : steps) text += step.dump() + "\n";
  return text;
}

pid_t read_pid(const std::string& path) {
  const std::string text = bvtest::read_file(path);
  return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

// The new build is the old one's child and outlives it; whatever happens in
// the test, it does not outlive the test.
struct KillOnExit {
  std::string pid_file;
  ~KillOnExit() {
    if (const pid_t pid = read_pid(pid_file); pid > 0 && bvtest::process_alive(pid)) ::kill(pid, SIGKILL);
  }
};

TEST(UpdateEndToEnd, AppliesThePublishedBuildAndRestartsIntoItWithTheSameArguments) {
  UpdateFixtureServer server;
  const std::string new_build = bvtest::read_file(std::string(BV_FIXTURES_DIR) + "/update-e2e/new-build.sh");
  ASSERT_FALSE(new_build.empty());
  server.put_file(std::string("latest/") + kNewFileName, new_build);
  server.put_file("latest/update.json", nlohmann::json{{"version", kNewVersion},
                                                       {"filename", kNewFileName},
                                                       {"sha256", sha256_hex(new_build)},
                                                       {"notes", "Neue Funktionen"}}
                                            .dump());

  // The installed program and the temporary directory share one file
  // system, as /usr/bin and /tmp usually do not but a user's own install
  // and its TMPDIR can: the swap renames, it never copies.
  bvtest::TempDir root;
  const std::string bin_dir = root / "bin";
  const std::string executable = bin_dir + "/brimvale-desktop";
  const std::string temp_dir = root / "tmp";
  const std::string data_dir = root / "data";
  fs::create_directories(bin_dir);
  fs::create_directories(temp_dir);
  fs::copy_file(BV_EXECUTABLE, executable);
  fs::permissions(executable, fs::perms(0755));
  KillOnExit new_build_guard{data_dir + "/new-build.pid"};

  // Spaces, an empty argument and shell characters must all arrive as they
  // were given.
  const std::vector<std::string> arguments{"--alpha", "b c", "", "ü$HOME'\"*"};
  std::vector<std::string> argv{executable};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  TestProcess program(argv,
                      {{"HOME", root.path()},
                       {"TMPDIR", temp_dir},
                       {"BV_PYTHON", "/usr/bin/python3"},
                       {"BV_BACKEND_DIR", std::string(BV_FIXTURES_DIR) + "/backends/update-steps"},
                       {"BV_DATA_DIR", data_dir},
                       {"BV_UPDATE_URL", server.url("/auth")},
                       {"BV_UPDATE_CREDENTIAL", UpdateFixtureServer::kCredential},
                       {"BV_UPDATE_CA_FILE", server.ca_file()},
                       {"BV_LOG", "info"},
                       {"PYTHONDONTWRITEBYTECODE", "1"}},
                      {"XDG_DATA_HOME"}, root.path());

  // Ends when the program does, or at once when the page reports a failure.
  std::optional<bvtest::ExitStatus> status;
  const auto failed = [&] { return describe(reported_steps(data_dir)).find("\"failed\"") != std::string::npos; };
  eventually(
      [&] {
        status = program.wait_for(0ms);
        return status.has_value() || failed();
      },
      25s);
  ASSERT_TRUE(status.has_value()) << "program still running\nsteps:\n"
                                  << describe(reported_steps(data_dir)) << "stderr:\n"
                                  << program.stderr_text();
  const std::string err = program.stderr_text();
  EXPECT_TRUE(status->exited) << "signal " << status->signal;
  EXPECT_EQ(status->code, 0) << err;

  // The page went through the three commands, and the last one never
  // answered: the program restarted inside it.
  const auto steps = reported_steps(data_dir);
  ASSERT_EQ(steps.size(), 3u) << describe(steps) << err;
  const std::string staging_file = temp_dir + "/brimvale-update/brimvale-desktop.new";
  EXPECT_EQ(steps[0].value("step", ""), "check_for_update");
  EXPECT_EQ(steps[0]["detail"], (nlohmann::json{{"available", true},
                                                {"current", "20260425-1956"},
                                                {"latest", kNewVersion},
                                                {"notes", "Neue Funktionen"},
                                                {"download_url", server.url("/auth/latest/") + kNewFileName},
                                                {"sha256", sha256_hex(new_build)},
                                                {"message", nullptr}}));
  EXPECT_EQ(steps[1], (nlohmann::json{{"step", "download_update"}, {"detail", staging_file}}));
  EXPECT_EQ(steps[2], (nlohmann::json{{"step", "apply_update"}, {"detail", staging_file}}));
  EXPECT_NE(err.find("Update aktiv \u2014 Restart"), std::string::npos) << err;

  // The new build came up with exactly the old instance's arguments.
  ASSERT_TRUE(eventually([&] { return fs::exists(data_dir + "/new-build.args"); }, 10s))
      << "the new build did not start\n"
      << err;
  std::string expected_args;
  for (const auto& argument : arguments) expected_args += argument + '\0';
  EXPECT_EQ(bvtest::read_file(data_dir + "/new-build.args"), expected_args);

  // The new build's bytes, runnable, at the executable's path; nothing else
  // left beside it, and the staging directory empty.
  EXPECT_TRUE(bvtest::read_file(executable) == new_build);
  struct stat attributes {};
  ASSERT_EQ(::stat(executable.c_str(), &attributes), 0);
  EXPECT_EQ(attributes.st_mode & 07777, 0755u);
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(bin_dir)) beside.push_back(entry.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{"brimvale-desktop"});
  EXPECT_FALSE(fs::exists(bin_dir + "/brimvale-desktop.old"));
  ASSERT_TRUE(fs::is_directory(temp_dir + "/brimvale-update"));
  EXPECT_TRUE(fs::is_empty(temp_dir + "/brimvale-update"));

  // The old instance stopped and reaped its backend before it started the
  // new build: the backend was already gone when the new build looked, so it
  // did not merely die with its parent afterwards.
  const pid_t backend = read_pid(data_dir + "/backend.pid");
  ASSERT_GT(backend, 0);
  EXPECT_EQ(bvtest::read_file(data_dir + "/new-build.backend"), "gone\n");
  EXPECT_FALSE(bvtest::process_alive(backend));
  EXPECT_NE(err.find("Beende Backend-Prozess"), std::string::npos) << err;

  // The new build runs on its own and ends by itself.
  const pid_t restarted = read_pid(data_dir + "/new-build.pid");
  ASSERT_GT(restarted, 0);
  EXPECT_TRUE(eventually([&] { return !bvtest::process_alive(restarted); }, 5s)) << "the new build did not end";
}

}  // namespace
