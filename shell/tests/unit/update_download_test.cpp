/*
 * Tests download_update, which fetches a build from the fixture server into a staging file under a
 * temporary directory. It checks the SHA-256 on the way, reports progress as app events, and must
 * refuse bad URLs, unreplaceable installs and staging places it does not own. Table tests for
 * Content-Length, the staging path and lossy UTF-8 text come first. UpdateDownloadTest shares one
 * server per suite and gives each test its own TempDir and FakeApp, so events and the staging tree
 * start empty. Failures are matched as exact texts, or by prefix when the row's text ends in *.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <random>

#include "core/os_error.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_mount.hpp"
#include "support/update_fixture_server.hpp"
#include "update/update_commands.hpp"
#include "update/update_download.hpp"

namespace {

using bvtest::sha256_hex;

using namespace std::chrono_literals;
using bvtest::UpdateFixtureServer;
namespace fs = std::filesystem;

// Deterministic for a given seed: each byte is the low eight bits of one mt19937 draw.
std::string random_bytes(size_t count, unsigned seed) {
  std::mt19937 engine(seed);
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = static_cast<char>(engine() & 0xff);
  return bytes;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Uses lstat, so a symbolic link reports its own mode, and 0 stands for a path that cannot be
// examined.
mode_t mode_of(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

TEST(UpdateDownloadRules, ContentLength) {
  struct Row {
    const char* name;
    std::optional<std::string_view> value;
    std::uint64_t total;
  };
  // A missing, empty or malformed value all give 0, meaning no known total. Accepted values are
  // decimal digits with at most one leading plus sign and surrounding spaces or tabs, up to the
  // full uint64 range. One past that maximum gives 0 rather than wrapping.
  const Row rows[] = {
      {"missing", std::nullopt, 0},
      {"empty", "", 0},
      {"plain", "1024", 1024},
      {"plus sign", "+1024", 1024},
      {"white space around", " \t1024 ", 1024},
      {"leading zeros", "007", 7},
      {"largest", "18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"overflow", "18446744073709551616", 0},
      {"negative", "-1", 0},
      {"trailing letter", "12a", 0},
      {"sign only", "+", 0},
      {"two signs", "++1", 0},
      {"inner space", "1 2", 0},
      {"hexadecimal", "0x10", 0},
  };
  for (const auto& row : rows) EXPECT_EQ(bv::update::parse_content_length(row.value), row.total) << row.name;
}

TEST(UpdateDownloadRules, PathsAndTheirText) {
  struct TempRow {
    const char* name;
    std::optional<std::string> tmpdir;
    std::string staging_file;
  };
  // The staging file is the fixed subdirectory and file name appended to TMPDIR, or to /tmp when
  // it is unset. A trailing slash is not doubled, and an empty TMPDIR gives a relative path.
  const TempRow temp_rows[] = {
      {"unset", std::nullopt, "/tmp/brimvale-update/brimvale-desktop.new"},
      {"set", "/var/tmp", "/var/tmp/brimvale-update/brimvale-desktop.new"},
      {"trailing slash", "/var/tmp/", "/var/tmp/brimvale-update/brimvale-desktop.new"},
      {"empty: relative to the working directory", "", "brimvale-update/brimvale-desktop.new"},
  };
  for (const auto& row : temp_rows) {
    bvtest::ScopedEnv env;
    env.set("TMPDIR", row.tmpdir);
    EXPECT_EQ(bv::update::staging_file_path(bv::update::system_temp_dir()), row.staging_file) << row.name;
  }

  struct TextRow {
    const char* name;
    std::string bytes;
    std::string text;
  };
  // Invalid bytes are replaced, not dropped. A stray byte or a cut-off sequence becomes one
  // replacement, while a surrogate or an overlong form becomes one replacement per byte, three and
  // two here.
  const TextRow text_rows[] = {
      {"ASCII", "/tmp/x", "/tmp/x"},
      {"UTF-8", "/tmp/\xc3\xbc", "/tmp/\xc3\xbc"},
      {"stray byte", "/a\xff/b", "/a\xef\xbf\xbd/b"},
      {"cut-off sequence", "/a\xe2\x82", "/a\xef\xbf\xbd"},
      {"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& row : text_rows) EXPECT_EQ(bv::update::to_utf8_lossy(row.bytes), row.text) << row.name;
}

class UpdateDownloadTest : public ::testing::Test {
 protected:
  // The files cover a multi-chunk body, a short one, an empty one and a 100-byte one for the
  // time-limit case.
  static void SetUpTestSuite() {
    server_ = new UpdateFixtureServer();
    server_->put_file("latest/app.bin", app_bytes());
    server_->put_file("latest/short.bin", "short build");
    server_->put_file("latest/empty.bin", "");
    server_->put_file("latest/small.bin", random_bytes(100, 2));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Several of libcurl's chunks, so there are several progress events.
  static const std::string& app_bytes() {
    // 300000 bytes, built once, so the server's copy and every computed digest agree.
    static const std::string bytes = random_bytes(300'000, 1);
    return bytes;
  }

  static bv::update::Settings settings(const std::string& base_path = "/auth") {
    bv::update::Settings made;
    made.base_url = server_->url(base_path);
    made.credential = UpdateFixtureServer::kCredential;
    made.ca_pem = server_->ca_pem();
    return made;
  }

  // Builds the URL under base_url/latest/, the only place download_update accepts, and stages into
  // this test's temp_dir().
  bv::Result<std::string> download(const std::string& file, const std::string& expected,
                                   const bv::update::Settings& with = settings()) {
    return bv::update::download_update(app_, with.base_url + "/latest/" + file, expected, with, temp_dir());
  }

  std::string temp_dir() const { return tmp_ / "tmp"; }
  std::string staging_dir() const { return temp_dir() + "/brimvale-update"; }
  std::string staging_file() const { return staging_dir() + "/brimvale-desktop.new"; }

  // Every recorded event must be update-progress with downloaded as its first key; returns the
  // (downloaded, total) pairs in arrival order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress() const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    for (const auto& [name, payload] : app_.events) {
      EXPECT_EQ(name, "update-progress");
      EXPECT_EQ(payload.dump().find("{\"downloaded\":"), 0u) << payload.dump();
      seen.emplace_back(payload.at("downloaded").get<std::uint64_t>(), payload.at("total").get<std::uint64_t>());
    }
    return seen;
  }

  static UpdateFixtureServer* server_;
  bvtest::TempDir tmp_;
  bvtest::FakeApp app_;
};

UpdateFixtureServer* UpdateDownloadTest::server_ = nullptr;

TEST_F(UpdateDownloadTest, VerifiesTheDigestOnTheWay) {
  const std::string digest = sha256_hex(app_bytes());
  struct Row {
    const char* name;
    std::string expected;
    bool accepted;
  };
  // Hex case does not matter, but the expected text is not trimmed. On a mismatch the message
  // shows the expected text as given and the computed digest, and no staging file may remain.
  const Row rows[] = {
      {"lower-case digest", digest, true},
      {"upper-case digest", upper(digest), true},
      {"trailing newline", digest + "\n", false},
      {"empty", "", false},
      {"other file's digest", sha256_hex("other"), false},
  };
  // All rows share one staging directory, so the rejected rows also show that a file from an
  // earlier good row is gone after a mismatch.
  for (const auto& row : rows) {
    auto path = download("app.bin", row.expected);
    if (row.accepted) {
      ASSERT_TRUE(path) << row.name << ": " << path.error();
      EXPECT_EQ(*path, staging_file()) << row.name;
      EXPECT_TRUE(bvtest::read_file(*path) == app_bytes()) << row.name;
      // The staged build is made executable with mode 0755.
      EXPECT_EQ(mode_of(*path), 0755u) << row.name;
    } else {
      ASSERT_FALSE(path) << row.name;
      EXPECT_EQ(path.error(), "SHA256-Mismatch: erwartet " + row.expected + ", berechnet " + digest) << row.name;
      EXPECT_FALSE(fs::exists(staging_file())) << row.name;
    }
  }
  // Created with its missing parents, private to us.
  EXPECT_EQ(mode_of(staging_dir()), 0700u);
}

TEST_F(UpdateDownloadTest, ReportsProgressPerChunk) {
  struct Row {
    const char* name;
    std::string path;
    std::string content;
    bool announced;  // Content-Length sent
  };
  const Row rows[] = {
      {"with Content-Length", "app.bin", app_bytes(), true},
      {"chunked", "chunked/latest/app.bin", app_bytes(), false},
      {"empty body", "empty.bin", "", true},
  };
  for (const auto& row : rows) {
    // Events pile up in the fixture's FakeApp, so they are cleared for each row.
    app_.events.clear();
    auto with = settings();
    std::string url = with.base_url + "/latest/" + row.path;
    // The chunked route is another base path, and the URL has to move with it to stay under
    // base_url/latest/.
    if (row.path.starts_with("chunked/")) {
      with.base_url = server_->url("/auth/chunked");
      url = with.base_url + "/latest/app.bin";
    }
    auto path = bv::update::download_update(app_, url, sha256_hex(row.content), with, temp_dir());
    ASSERT_TRUE(path) << row.name << ": " << path.error();
    const auto seen = progress();
    // An empty body gives no progress event at all, yet still an empty staging file.
    if (row.content.empty()) {
      EXPECT_TRUE(seen.empty()) << row.name;
      EXPECT_EQ(fs::file_size(*path), 0u) << row.name;
      continue;
    }
    // downloaded must rise strictly from event to event, and total must be the Content-Length or 0
    // when none was sent. The last event must equal the full size.
    ASSERT_GT(seen.size(), 1u) << row.name;
    for (size_t i = 0; i < seen.size(); ++i) {
      if (i > 0) {
        EXPECT_GT(seen[i].first, seen[i - 1].first) << row.name << " event " << i;
      }
      EXPECT_EQ(seen[i].second, row.announced ? row.content.size() : 0u) << row.name << " event " << i;
    }
    EXPECT_EQ(seen.back().first, row.content.size()) << row.name;
  }
}

TEST_F(UpdateDownloadTest, ShorterDownloadLeavesNoTail) {
  ASSERT_TRUE(download("app.bin", sha256_hex(app_bytes())));
  // The 11-byte download after the 300000-byte one must truncate the staging file, not just
  // overwrite its start.
  auto path = download("short.bin", sha256_hex("short build"));
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(bvtest::read_file(*path), "short build");
}

TEST_F(UpdateDownloadTest, RefusesFailsOrStopsWithTheStepsMessage) {
  const auto ok_settings = settings();
  auto slow = settings("/auth/trickle/20");
  slow.time_limit = 800ms;
  struct Row {
    const char* name;
    bv::update::Settings settings;
    std::string url;
    std::string error;  // exact, or a prefix when it ends in "*"
    bool requested;     // "Lade Update" logged
  };
  // A URL is refused unless it begins with base_url plus /latest/, slash included. So /latestX/,
  // another path and another host fail before the Lade Update line is logged, while server-side
  // failures come after it.
  const std::string refused = "Download-URL {} liegt nicht unter " + ok_settings.base_url + "/latest/";
  const auto refusal = [&](const std::string& url) { return fmt::format(fmt::runtime(refused), url); };
  const Row rows[] = {
      {"same host, other path", ok_settings, server_->url("/other/latest/app.bin"),
       refusal(server_->url("/other/latest/app.bin")), false},
      {"other host", ok_settings, "https://example.org/auth/latest/app.bin",
       refusal("https://example.org/auth/latest/app.bin"), false},
      {"prefix without the slash", ok_settings, ok_settings.base_url + "/latestX/app.bin",
       refusal(ok_settings.base_url + "/latestX/app.bin"), false},
      {"not found", ok_settings, ok_settings.base_url + "/latest/missing.bin",
       "HTTP-Fehler: Status 404 für " + ok_settings.base_url + "/latest/missing.bin", true},
      {"no content", settings("/auth/status/204"), settings("/auth/status/204").base_url + "/latest/app.bin",
       "Download HTTP 204", true},
      {"redirect to http", settings("/auth/to-http"), settings("/auth/to-http").base_url + "/latest/app.bin",
       "HTTP-Fehler: Refusing redirect to URL with scheme \"http\"*", true},
  };
  for (const auto& row : rows) {
    bvtest::LogCapture logs;
    auto path = bv::update::download_update(app_, row.url, sha256_hex(app_bytes()), row.settings, temp_dir());
    ASSERT_FALSE(path) << row.name;
    if (row.error.ends_with('*')) {
      EXPECT_TRUE(path.error().starts_with(row.error.substr(0, row.error.size() - 1)))
          << row.name << ": " << path.error();
    } else {
      EXPECT_EQ(path.error(), row.error) << row.name;
    }
    EXPECT_EQ(logs.find("Lade Update: " + row.url).has_value(), row.requested) << row.name;
    // No row creates the staging directory: refusals and HTTP failures leave the temporary
    // directory without it.
    EXPECT_FALSE(fs::exists(staging_dir())) << row.name;
  }

  // The limit runs out while bytes still arrive: the read's own text, and
  // the part written so far stays.
  auto path = bv::update::download_update(app_, slow.base_url + "/latest/small.bin", sha256_hex("x"), slow, temp_dir());
  // With an 800 ms limit on the 100-byte file, the error is the transfer's own text with no step
  // prefix, and the partial file keeps between 1 and 99 bytes.
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().starts_with("Operation timed out")) << path.error();
  ASSERT_TRUE(fs::exists(staging_file()));
  EXPECT_GT(fs::file_size(staging_file()), 0u);
  EXPECT_LT(fs::file_size(staging_file()), 100u);
}

TEST_F(UpdateDownloadTest, UnreplaceableExecutableIsRefusedBeforeAnyRequest) {
  const std::string bin = tmp_ / "bin";
  fs::create_directories(bin);
  auto read_only = bvtest::ScopedMount::read_only(bin);
  if (!read_only.mounted()) GTEST_SKIP() << "needs permission to mount";
  const std::string installed = bin + "/brimvale-desktop";
  // The expected text is taken from check_replaceable itself, so its wording is not pinned here.
  const auto refusal = bv::update::check_replaceable(installed);
  ASSERT_FALSE(refusal);
  struct Row {
    const char* name;
    bv::update::ExecutableSource executable;
    std::string error;
  };
  const Row rows[] = {
      {"system install", [&]() -> bv::Result<std::string> { return installed; }, refusal.error()},
      {"executable unknown", []() -> bv::Result<std::string> { return bv::fail(bv::os_error_text(ENOENT)); },
       "current_exe: No such file or directory (os error 2)"},
  };
  for (const auto& row : rows) {
    bvtest::LogCapture logs;
    // The file is there and the digest right: only the refusal stops it.
    const auto with = settings();
    // The optional last argument supplies the executable path. Both refusals come before any log
    // line, any progress event and the staging directory.
    auto path = bv::update::download_update(app_, with.base_url + "/latest/app.bin", sha256_hex(app_bytes()), with,
                                            temp_dir(), row.executable);
    ASSERT_FALSE(path) << row.name;
    EXPECT_EQ(path.error(), row.error) << row.name;
    EXPECT_TRUE(logs.texts().empty()) << row.name;  // no "Lade Update"
    EXPECT_TRUE(app_.events.empty()) << row.name;
    EXPECT_FALSE(fs::exists(staging_dir())) << row.name;
  }
}

TEST_F(UpdateDownloadTest, StagingPlaceMustBeOurs) {
  const std::string digest = sha256_hex(app_bytes());
  struct Row {
    const char* name;
    std::function<void()> plant;
    std::string error;
  };
  // victim and elsewhere lie outside the staging directory. Every row must leave victim reading
  // keep and write nothing into elsewhere.
  const std::string victim = tmp_ / "victim";
  const Row rows[] = {
      {"symbolic link at the staging file",
       [&] {
         fs::create_directories(staging_dir());
         ::chmod(staging_dir().c_str(), 0700);
         // The expected error is the ELOOP text, so the link at the staging file is not followed
         // through to victim.
         fs::create_symlink(victim, staging_file());
       },
       bv::os_error_text(ELOOP)},
      {"staging directory is a symbolic link",
       [&] {
         fs::create_directories(tmp_ / "elsewhere");
         ::chmod((tmp_ / "elsewhere").c_str(), 0700);
         fs::create_directories(temp_dir());
         // A staging directory that is a link, even to a private directory, counts as not a
         // directory, just like a plain file in its place.
         fs::create_directory_symlink(tmp_ / "elsewhere", staging_dir());
       },
       "Update-Verzeichnis " + staging_dir() + " ist kein Verzeichnis"},
      {"staging directory is a file",
       [&] {
         fs::create_directories(temp_dir());
         bvtest::write_file(staging_dir(), "");
       },
       "Update-Verzeichnis " + staging_dir() + " ist kein Verzeichnis"},
      {"owned by someone else",
       [&] {
         fs::create_directories(staging_dir());
         ::chmod(staging_dir().c_str(), 0700);
         // The chown needs root; without it the row fails at this assertion.
         ASSERT_EQ(::chown(staging_dir().c_str(), 4242, 4242), 0) << "needs root";
       },
       "Update-Verzeichnis " + staging_dir() + " gehört einem anderen Benutzer"},
      {"writable by others",
       [&] {
         fs::create_directories(staging_dir());
         ::chmod(staging_dir().c_str(), 0777);
       },
       "Update-Verzeichnis " + staging_dir() + " ist für andere Benutzer beschreibbar"},
      {"writable by the group",
       [&] {
         fs::create_directories(staging_dir());
         ::chmod(staging_dir().c_str(), 0770);
       },
       "Update-Verzeichnis " + staging_dir() + " ist für andere Benutzer beschreibbar"},
  };
  for (const auto& row : rows) {
    // Each row starts from an empty temporary directory and a freshly written victim.
    fs::remove_all(temp_dir());
    fs::remove_all(tmp_ / "elsewhere");
    bvtest::write_file(victim, "keep");
    row.plant();
    auto path = download("app.bin", digest);
    ASSERT_FALSE(path) << row.name;
    EXPECT_EQ(path.error(), row.error) << row.name;
    EXPECT_EQ(bvtest::read_file(victim), "keep") << row.name;
    EXPECT_FALSE(fs::exists(tmp_ / "elsewhere/brimvale-desktop.new")) << row.name;
  }
}

TEST_F(UpdateDownloadTest, CommandReadsItsSettingsAndNeverShowsTheCredential) {
  // A temporary directory whose name is not UTF-8 still gives a text path.
  const std::string odd_tmp = tmp_ / "odd\xff";
  bvtest::ScopedEnv env;
  env.set("BV_UPDATE_URL", server_->url("/auth"))
      .set("BV_UPDATE_CREDENTIAL", UpdateFixtureServer::kCredential)
      .set("BV_UPDATE_CA_FILE", server_->ca_file())
      .set("TMPDIR", odd_tmp);
  bvtest::LogCapture logs(bv::log::Level::Trace);
  const std::string url = server_->url("/auth/latest/app.bin");

  // The three-argument form reads the URL, credential and CA file from the environment, and the
  // staging place from TMPDIR.
  auto answer = bv::update::download_update(app_, url, sha256_hex(app_bytes()));
  ASSERT_TRUE(answer) << answer.error();
  // The returned JSON path carries the lossy text, while the file itself sits at the raw byte
  // path.
  EXPECT_EQ(*answer, bv::Json(tmp_ / "odd\xef\xbf\xbd/brimvale-update/brimvale-desktop.new"));
  EXPECT_TRUE(bvtest::read_file(odd_tmp + "/brimvale-update/brimvale-desktop.new") == app_bytes());
  auto line = logs.find("Lade Update: " + url);
  ASSERT_TRUE(line.has_value());
  // The request line is logged at info level under this target.
  EXPECT_EQ(line->target, "brimvale_desktop_lib::update");
  EXPECT_EQ(line->level, spdlog::level::info);

  // A missing file with an empty digest still fails. Neither its error nor any captured line, even
  // at Trace level, may contain the credential.
  auto refused = bv::update::download_update(app_, server_->url("/auth/latest/missing.bin"), "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().find(UpdateFixtureServer::kCredential), std::string::npos);
  for (const auto& text : logs.texts())
    EXPECT_EQ(text.find(UpdateFixtureServer::kCredential), std::string::npos) << text;

  // Without its settings the command asks nobody anything.
  env.unset("BV_UPDATE_CREDENTIAL");
  app_.events.clear();
  auto unconfigured = bv::update::download_update(app_, url, sha256_hex(app_bytes()));
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error(), "Update-Zugang fehlt: BV_UPDATE_CREDENTIAL ist nicht gesetzt");
  EXPECT_TRUE(app_.events.empty());
  // Only the two earlier requests logged anything; the unconfigured call added no line and no
  // event.
  EXPECT_EQ(logs.texts().size(), 2u);
}

}  // namespace
