/*
 * Tests the update check: version comparison, manifest parsing, settings read from the
 * environment, and check_for_update against an HTTPS fixture server. The pure rules are table
 * tests checked row by row. UpdateCheckTest starts one UpdateFixtureServer for the whole suite,
 * and its settings helper aims a Settings at a path on that server with the server's credential
 * and CA. Errors are compared as exact texts or, where a row's text ends in *, as prefixes, and
 * every failure is also checked not to contain the credential.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "core/os_error.hpp"
#include "embedded_assets.hpp"
#include "support/scoped_env.hpp"
#include "support/test_process.hpp"
#include "support/update_fixture_server.hpp"
#include "update/update_commands.hpp"
#include "update/update_manifest.hpp"
#include "update/update_server.hpp"

namespace {

using namespace std::chrono_literals;
using bvtest::UpdateFixtureServer;
namespace fs = std::filesystem;

TEST(UpdateVersion, ComparesBytesNotMeaning) {
  struct Row {
    const char* name;
    std::string candidate;
    bool newer;
  };
  // is_newer_version compares raw bytes as unsigned values and reports newer only when the
  // candidate is strictly greater than CURRENT_VERSION. A strict prefix is lower and one extra
  // character makes it higher. Since the current version starts with the byte 2, as the prefix row
  // shows, 9 and v1 are higher, while 1.0 and a leading space lose at the first byte.
  const Row rows[] = {
      {"equal", "20260425-1956", false},
      {"last digit raised", "20260425-1957", true},
      {"last digit lowered", "20260425-1955", false},
      {"later date, any time", "20260426-0000", true},
      {"strict prefix", "2026", false},
      {"extended by a character", "20260425-1956a", true},
      {"trailing space is not trimmed", "20260425-1956 ", true},
      {"leading space is not trimmed", " 20260425-1957", false},
      {"single digit 9", "9", true},
      {"begins with a letter", "v1", true},
      {"dotted number", "1.0", false},
      {"empty", "", false},
      // A signed char comparison would put this below every ASCII text.
      {"high byte counts as unsigned", "\xc3\xa4", true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(bv::update::is_newer_version(row.candidate, bv::update::CURRENT_VERSION), row.newer) << row.name;
  }
}

TEST(UpdateManifest, ReadingRules) {
  struct Row {
    const char* name;
    std::string body;
    std::string error;  // empty: accepted; own texts exact, the JSON reader's "*"
  };
  // version, filename and sha256 are required strings, and the first missing one in that order is
  // the one reported. notes and released_at are optional, and other keys are ignored whatever
  // their type. A key repeated within one object is refused even if unknown, while the same key in
  // two nested objects is accepted.
  const Row rows[] = {
      {"all five keys", R"({"version":"1","filename":"f","sha256":"s","notes":"n","released_at":"r"})", ""},
      {"optional keys missing", R"({"version":"1","filename":"f","sha256":"s"})", ""},
      {"unknown keys ignored", R"({"size":12,"channel":{"a":[1]},"version":"1","filename":"f","sha256":"s"})", ""},
      {"white space around", " \n\t{\"version\":\"1\",\"filename\":\"f\",\"sha256\":\"s\"}\n ", ""},
      {"sha256 missing", R"({"version":"1","filename":"f"})", "Feld \"sha256\" fehlt"},
      {"filename and sha256 missing", R"({"version":"1"})", "Feld \"filename\" fehlt"},
      {"all required missing", R"({"notes":"n"})", "Feld \"version\" fehlt"},
      {"version as number", R"({"version":20260425,"filename":"f","sha256":"s"})",
       "Feld \"version\" ist kein String, sondern number"},
      {"notes as null", R"({"version":"1","filename":"f","sha256":"s","notes":null})",
       "Feld \"notes\" ist kein String, sondern null"},
      {"key twice", R"({"version":"1","filename":"f","sha256":"s","version":"2"})",
       "Schlüssel \"version\" kommt mehrfach vor"},
      {"unknown key twice", R"({"version":"1","filename":"f","sha256":"s","x":1,"x":2})",
       "Schlüssel \"x\" kommt mehrfach vor"},
      {"same key in two objects is fine", R"({"a":{"k":1},"b":{"k":2},"version":"1","filename":"f","sha256":"s"})", ""},
      {"array", R"([{"version":"1","filename":"f","sha256":"s"}])", "Manifest ist kein JSON-Objekt"},
      {"string", R"("version")", "Manifest ist kein JSON-Objekt"},
      {"two objects", R"({"version":"1","filename":"f","sha256":"s"} {})", "*"},
      {"trailing garbage", R"({"version":"1","filename":"f","sha256":"s"}x)", "*"},
      {"empty body", "", "*"},
      {"not UTF-8", "{\"version\":\"\xff\",\"filename\":\"f\",\"sha256\":\"s\"}", "*"},
  };
  for (const auto& row : rows) {
    auto manifest = bv::update::parse_manifest(row.body);
    if (row.error.empty()) {
      ASSERT_TRUE(manifest) << row.name << ": " << manifest.error();
      EXPECT_EQ(manifest->version, "1") << row.name;
      EXPECT_EQ(manifest->filename, "f") << row.name;
      EXPECT_EQ(manifest->sha256, "s") << row.name;
    } else {
      ASSERT_FALSE(manifest) << row.name;
      // For malformed JSON the reader's own message is not pinned, only that there is one.
      if (row.error == "*") {
        EXPECT_FALSE(manifest.error().empty()) << row.name;
      } else {
        EXPECT_EQ(manifest.error(), row.error) << row.name;
      }
    }
  }
  auto full = bv::update::parse_manifest(rows[0].body);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->notes, "n");
  EXPECT_EQ(full->released_at, "r");
  // Absent optional keys come out as empty strings.
  auto minimal = bv::update::parse_manifest(rows[1].body);
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->notes, "");
  EXPECT_EQ(minimal->released_at, "");
}

TEST(UpdateSettings, ComeFromTheEnvironment) {
  bvtest::TempDir dir;
  bvtest::write_file(dir / "ca.pem", "PEM TEXT");
  struct Row {
    const char* name;
    std::optional<std::string> url;
    std::string build_default;
    std::optional<std::string> credential;
    std::optional<std::string> ca_file;
    std::string error;  // empty: accepted
  };
  // The URL comes from BV_UPDATE_URL, falling back to the build default, whose trailing slash is
  // dropped, and an empty value gives the same message as an unset one. The credential must be set
  // and free of control characters such as the CR LF here. The CA comes from BV_UPDATE_CA_FILE or
  // else from the embedded bundle, and an unreadable file reports its path and OS error.
  const Row rows[] = {
      {"all set", "https://r.example/pkg", "", "Y3JlZA==", dir / "ca.pem", ""},
      {"build default", std::nullopt, "https://r.example/pkg/", "Y3JlZA==", std::nullopt, ""},
      {"no URL", std::nullopt, "", "Y3JlZA==", std::nullopt,
       "Update-Server nicht eingerichtet: BV_UPDATE_URL ist nicht gesetzt"},
      {"empty URL", "", "", "Y3JlZA==", std::nullopt,
       "Update-Server nicht eingerichtet: BV_UPDATE_URL ist nicht gesetzt"},
      {"no credential", "https://r.example/pkg", "", std::nullopt, std::nullopt,
       "Update-Zugang fehlt: BV_UPDATE_CREDENTIAL ist nicht gesetzt"},
      {"credential with a line break", "https://r.example/pkg", "", "Y3J\r\nX-Evil: 1", std::nullopt,
       "Update-Zugang ungültig: BV_UPDATE_CREDENTIAL enthält Steuerzeichen"},
      {"unreadable CA file", "https://r.example/pkg", "", "Y3JlZA==", dir / "missing.pem",
       "BV_UPDATE_CA_FILE " + (dir / "missing.pem") + " nicht lesbar: No such file or directory (os error 2)"},
  };
  for (const auto& row : rows) {
    bvtest::ScopedEnv env;
    env.set("BV_UPDATE_URL", row.url).set("BV_UPDATE_CREDENTIAL", row.credential).set("BV_UPDATE_CA_FILE", row.ca_file);
    auto settings = bv::update::settings_from_env(row.build_default);
    if (!row.error.empty()) {
      ASSERT_FALSE(settings) << row.name;
      EXPECT_EQ(settings.error(), row.error) << row.name;
      continue;
    }
    ASSERT_TRUE(settings) << row.name << ": " << settings.error();
    EXPECT_EQ(settings->base_url, "https://r.example/pkg") << row.name;
    EXPECT_EQ(settings->credential, "Y3JlZA==") << row.name;
    // Without an override the time limit is 15 seconds.
    EXPECT_EQ(settings->time_limit, 15s) << row.name;
    if (row.ca_file) {
      EXPECT_EQ(settings->ca_pem, "PEM TEXT") << row.name;
    } else {
      // Without a CA file the embedded bundle is used, checked by its size and its PEM header.
      EXPECT_EQ(settings->ca_pem.size(), embedded::ca_bundle().size()) << row.name;
      EXPECT_TRUE(settings->ca_pem.starts_with("-----BEGIN CERTIFICATE-----")) << row.name;
    }
  }
}

class UpdateCheckTest : public ::testing::Test {
 protected:
  // One server serves every test of the suite, and each put_file path lies under a base path that
  // a test picks through settings().
  static void SetUpTestSuite() {
    server_ = new UpdateFixtureServer();
    server_->put_file(
        "latest/update.json",
        R"({"version":"20991231-2359","filename":"brimvale desktop#1.bin","sha256":"ABC","notes":"Neu"})");
    server_->put_file("broken/latest/update.json", R"({"version":20991231,"filename":"f","sha256":"s"})");
    server_->put_file("current/latest/update.json", R"({"version":"20260425-1956","filename":"f","sha256":"s"})");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Aims a Settings at base_path on the fixture server with the server's credential and CA;
  // time_limit keeps its default.
  static bv::update::Settings settings(const std::string& base_path) {
    bv::update::Settings made;
    made.base_url = server_->url(base_path);
    made.credential = UpdateFixtureServer::kCredential;
    made.ca_pem = server_->ca_pem();
    return made;
  }

  static UpdateFixtureServer* server_;
};

UpdateFixtureServer* UpdateCheckTest::server_ = nullptr;

TEST_F(UpdateCheckTest, AnswersWithTheFixedRecord) {
  bvtest::ScopedEnv env;
  env.set("BV_UPDATE_URL", server_->url("/auth"))
      .set("BV_UPDATE_CREDENTIAL", UpdateFixtureServer::kCredential)
      .set("BV_UPDATE_CA_FILE", server_->ca_file());
  // Without arguments, check_for_update reads its settings from the variables set above.
  auto answer = bv::update::check_for_update();
  ASSERT_TRUE(answer) << answer.error();
  // The keys come in this order. download_url is the base URL, then /latest/, then the manifest's
  // filename with its space and # left as they are. message is null here.
  EXPECT_EQ(answer->dump(), R"({"available":true,"current":"20260425-1956","latest":"20991231-2359","notes":"Neu",)"
                            R"("download_url":")" +
                                server_->url("/auth") +
                                R"(/latest/brimvale desktop#1.bin","sha256":"ABC","message":null})");
}

TEST_F(UpdateCheckTest, ServerTroubleBecomesTheStepsMessage) {
  struct Row {
    const char* name;
    bv::update::Settings settings;
    std::string error;  // exact, or a prefix when it ends in "*"
  };
  auto wrong_credential = settings("/auth");
  wrong_credential.credential = "d3Otnlg7I8HjCR==";
  auto stranger = settings("/auth");
  stranger.ca_pem = server_->stranger_ca_pem();
  auto trickle = settings("/auth/trickle/100");
  // A 600 ms limit for the row that expects the manifest read to time out.
  trickle.time_limit = 600ms;
  // Five redirects are still followed and a sixth fails. Errors from the request or its status
  // carry HTTP-Fehler:, and a 204 gets its own text. Anything that goes wrong while the body is
  // read or parsed, including the 1048576-byte cap and the time limit, carries Manifest-Parse:.
  const Row rows[] = {
      {"five redirects", settings("/auth/redirect/5"), ""},
      {"404", settings("/auth/status/404"),
       "HTTP-Fehler: Status 404 für " + server_->url("/auth/status/404/latest/update.json")},
      {"wrong credential", wrong_credential, "HTTP-Fehler: Status 401 für " + server_->url("/auth/latest/update.json")},
      {"204", settings("/auth/status/204"), "Update-Server: HTTP 204"},
      {"six redirects", settings("/auth/redirect/6"), "HTTP-Fehler: Maximum (5) redirects followed"},
      {"redirect to http", settings("/auth/to-http"), "HTTP-Fehler: Refusing redirect to URL with scheme \"http\"*"},
      {"unknown certificate", stranger, "HTTP-Fehler: SSL certificate problem*"},
      {"wrong type in manifest", settings("/auth/broken"),
       "Manifest-Parse: Feld \"version\" ist kein String, sondern number"},
      {"huge manifest", settings("/auth/huge"), "Manifest-Parse: Manifest größer als 1048576 Bytes"},
      {"manifest slower than the limit", trickle, "Manifest-Parse: Operation timed out*"},
  };
  for (const auto& row : rows) {
    auto answer = bv::update::check_for_update(row.settings);
    if (row.error.empty()) {
      ASSERT_TRUE(answer) << row.name << ": " << answer.error();
      EXPECT_EQ(answer->at("latest"), "20991231-2359") << row.name;
      continue;
    }
    ASSERT_FALSE(answer) << row.name;
    if (row.error.ends_with('*')) {
      EXPECT_TRUE(answer.error().starts_with(row.error.substr(0, row.error.size() - 1)))
          << row.name << ": " << answer.error();
    } else {
      EXPECT_EQ(answer.error(), row.error) << row.name;
    }
    // No error text may contain the credential, whichever step failed.
    EXPECT_EQ(answer.error().find(UpdateFixtureServer::kCredential), std::string::npos) << row.name;
  }
}

TEST(UpdateCommands, CurrentVersionIsTheBuilds) {
  // get_current_version returns the build's version as a JSON string.
  EXPECT_EQ(bv::update::get_current_version(), bv::Json("20260425-1956"));
}

}  // namespace
