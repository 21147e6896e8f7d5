/*
 * Exercises bv::http against a local fixture server that serves seeded random files over http and
 * https. The server has routes for statuses, delays, trickled and chunked bodies, redirects and an
 * Authorization echo. One server is shared by the whole suite, and every proxy variable points at
 * a dead port. Each request trusts only the CA passed in its options. The tests cover the status
 * probe, redirect limits and header carrying, streamed reads, one deadline spanning the request
 * and the caller's reads, root trust, and memory use on a large body.
 */
#include "core/http_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "support/update_fixture_server.hpp"

namespace {

using namespace std::chrono_literals;
using bvtest::UpdateFixtureServer;
using Clock = std::chrono::steady_clock;

// The fixed seed 42 makes every call with the same count return the same bytes, so tests rebuild
// the expected 50000-byte body instead of fetching it.
std::string random_bytes(size_t count) {
  std::mt19937 engine(42);
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = static_cast<char>(engine() & 0xff);
  return bytes;
}

// Reads until read returns 0, which ends the body, and passes on the first error; chunk caps how
// much each read may take.
bv::Result<std::string> read_all(bv::http::Response& response, size_t chunk = 4096) {
  std::string body;
  std::string buffer(chunk, '\0');
  while (true) {
    auto got = response.read(buffer);
    if (!got) return bv::fail(got.error());
    if (*got == 0) return body;
    body.append(buffer.data(), *got);
  }
}

// Returns resident memory in KiB from the VmRSS line of /proc/self/status, or -1 if that line is
// missing; std::stol skips the spaces before the number.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A dead proxy in every variable libcurl knows: requests that consulted
    // them would fail.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      ::setenv(name, "http://127.0.0.1:1", 1);
    }
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    // Started once and shared by every test in the suite; both files are in place before any test
    // asks for them.
    server_ = new UpdateFixtureServer();
    server_->put_file("small.bin", random_bytes(100));
    server_->put_file("blob.bin", random_bytes(50'000));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(name);
  }

  // Trusts the fixture's CA; limit is the time allowed for the whole exchange, including reads.
  static bv::http::Options options(std::chrono::milliseconds limit = 5s) {
    bv::http::Options made;
    made.total_timeout = limit;
    made.ca_pem = server_->ca_pem();
    return made;
  }

  static UpdateFixtureServer* server_;
};

UpdateFixtureServer* HttpClientTest::server_ = nullptr;

TEST_F(HttpClientTest, ProbeTakesTheStatusWithoutTheBody) {
  struct Row {
    const char* name;
    std::string url;
    std::optional<long> status;
  };
  // With a 500 ms limit, the probe returns a status as soon as the headers arrive. It returns none
  // when the headers take 2 s, when nothing listens, or when the URL is https. Each row must
  // finish within 1500 ms.
  const Row rows[] = {
      {"ok", server_->http_url("/status/200"), 200},
      {"error status", server_->http_url("/status/503"), 503},
      // The body would take 20 s; the probe must not wait for it.
      {"slow body", server_->http_url("/trickle/200/small.bin"), 200},
      {"slow headers", server_->http_url("/sleep/2000/status/200"), std::nullopt},
      {"nothing listening", "http://127.0.0.1:1/api/health", std::nullopt},
      {"https is not probed", server_->url("/status/200"), std::nullopt},
  };
  for (const auto& row : rows) {
    const auto started = Clock::now();
    EXPECT_EQ(bv::http::probe_status(row.url, 500ms), row.status) << row.name;
    EXPECT_LT(Clock::now() - started, 1500ms) << row.name;
  }
}

TEST_F(HttpClientTest, RedirectsHeadersAndSchemes) {
  struct Row {
    const char* name;
    std::string url;
    int max_redirects;
    std::chrono::milliseconds limit;
    long status;                // 0: the request must fail
    std::string body_or_error;  // the body, or a part of the failure text
  };
  // The auth header reaches only the first hop: after redirects, or on another port, the echo says
  // "absent". More hops than max_redirects fail. Under https_only, an http first URL or a redirect
  // to http is refused. With max_redirects 0 the 302 itself comes back, and a 404 is returned
  // rather than failed.
  const Row rows[] = {
      {"header on the first hop", server_->url("/auth/echo-auth"), 5, 5s, 200, "present"},
      {"five hops, header not carried", server_->url("/auth/redirect/5/echo-auth"), 5, 5s, 200, "absent"},
      {"six hops", server_->url("/auth/redirect/6/echo-auth"), 5, 5s, 0, "Maximum (5) redirects followed"},
      {"other port, header not carried", server_->url("/auth/to-other/echo-auth"), 5, 5s, 200, "absent"},
      {"redirect to http refused", server_->url("/auth/to-http/echo-auth"), 5, 5s, 0,
       "Refusing redirect to URL with scheme \"http\": " + server_->http_url("/echo-auth")},
      {"http first URL refused", server_->http_url("/echo-auth"), 5, 5s, 0, "Refusing URL with scheme \"http\""},
      {"no redirects wanted", server_->url("/auth/redirect/1/echo-auth"), 0, 5s, 302, "moved"},
      {"status is the caller's business", server_->url("/status/404"), 5, 5s, 404, ""},
      // Each hop alone fits the limit; together they do not.
      {"one deadline for all hops", server_->url("/sleep/300/redirect/1/sleep/300/redirect/1/sleep/300/echo-auth"), 5,
       700ms, 0, "timed out"},
      {"not a URL", "no scheme here", 5, 5s, 0, ""},
  };
  for (const auto& row : rows) {
    auto opts = options(row.limit);
    // Given as a first-hop header only; the echo route answers "present" or "absent".
    opts.first_hop_headers = {std::string("Authorization: Basic ") + UpdateFixtureServer::kCredential};
    opts.max_redirects = row.max_redirects;
    opts.https_only = true;
    auto response = bv::http::get(row.url, opts);
    if (row.status == 0) {
      ASSERT_FALSE(response) << row.name;
      EXPECT_NE(response.error().find(row.body_or_error), std::string::npos) << row.name << ": " << response.error();
      // find on an empty part always matches, so for the "not a URL" row this is the check that
      // counts.
      EXPECT_FALSE(response.error().empty()) << row.name;
      continue;
    }
    ASSERT_TRUE(response) << row.name << ": " << response.error();
    EXPECT_EQ((*response)->status(), row.status) << row.name;
    auto body = read_all(**response);
    ASSERT_TRUE(body) << row.name << ": " << body.error();
    EXPECT_EQ(*body, row.body_or_error) << row.name;
  }

  // With neither the auth header nor https_only, three redirects end at the final URL, which url()
  // reports.
  auto followed = bv::http::get(server_->url("/redirect/3/echo-auth"), [] {
    auto opts = options();
    opts.max_redirects = 5;
    return opts;
  }());
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ((*followed)->url(), server_->url("/echo-auth"));
}

TEST_F(HttpClientTest, StreamsPlainAndChunkedBodies) {
  const std::string expected = random_bytes(50'000);
  for (const char* path : {"/blob.bin", "/chunked/blob.bin"}) {
    auto response = bv::http::get(server_->url(path), options());
    ASSERT_TRUE(response) << path << ": " << response.error();
    const bool chunked = std::string_view(path).starts_with("/chunked");
    // Header lookup ignores case; a chunked body has Transfer-Encoding and no Content-Length.
    EXPECT_EQ((*response)->header("content-LENGTH"), chunked ? std::nullopt : std::optional<std::string>("50000"))
        << path;
    EXPECT_EQ((*response)->header("Transfer-Encoding"), chunked ? std::optional<std::string>("chunked") : std::nullopt)
        << path;
    // Reads in 1000-byte pieces, so the 50000-byte body spans many reads.
    auto body = read_all(**response, 1000);
    ASSERT_TRUE(body) << path << ": " << body.error();
    EXPECT_TRUE(*body == expected) << path << ": " << body->size() << " bytes";
  }
}

TEST_F(HttpClientTest, DeadlineCoversTheCallersReads) {
  const auto started = Clock::now();
  // 100 bytes at one per 50 ms: 5 s in all, far past the limit.
  auto response = bv::http::get(server_->url("/trickle/50/small.bin"), options(700ms));
  ASSERT_TRUE(response) << response.error();
  auto body = read_all(**response, 64);
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().find("timed out"), std::string::npos) << body.error();
  const auto elapsed = Clock::now() - started;
  // The failure must come at the 700 ms limit, with 10 ms allowed for rounding, and well before
  // the 5 s the body would take.
  EXPECT_GE(elapsed, 690ms);
  EXPECT_LT(elapsed, 2s);

  // Once the time is up, further reads keep failing.
  char byte = 0;
  EXPECT_FALSE((*response)->read(std::span<char>(&byte, 1)));

  // A caller that dawdles runs out of time even with the bytes already here.
  auto fast = bv::http::get(server_->url("/small.bin"), options(300ms));
  ASSERT_TRUE(fast) << fast.error();
  // The 100-byte body has arrived, but after 400 ms the 300 ms budget is spent, so even a one-byte
  // read fails.
  std::this_thread::sleep_for(400ms);
  auto late = (*fast)->read(std::span<char>(&byte, 1));
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().find("timed out"), std::string::npos) << late.error();
}

TEST_F(HttpClientTest, TrustsOnlyTheGivenRoots) {
  // OpenSSL's default store, were it consulted, would accept the server.
  ::setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1);
  auto stranger = options();
  stranger.ca_pem = server_->stranger_ca_pem();
  auto none = options();
  none.ca_pem.reset();
  // A CA that did not sign the server, and no CA at all, must both fail on the certificate. With
  // none set, the client must not fall back to the default store, which SSL_CERT_FILE points at
  // the fixture's CA.
  for (const auto& opts : {stranger, none}) {
    auto response = bv::http::get(server_->url("/echo-auth"), opts);
    ASSERT_FALSE(response);
    EXPECT_NE(response.error().find("certificate"), std::string::npos) << response.error();
  }
  ::unsetenv("SSL_CERT_FILE");
}

TEST_F(HttpClientTest, HoldsOnlyAChunkOfALargeBody) {
  const long before = resident_kib();
  // 67108864 bytes is 64 MiB of zeros; after one 64 KiB read, resident memory must have grown by
  // less than 16 MiB.
  auto response = bv::http::get(server_->url("/zeros/67108864"), options());
  ASSERT_TRUE(response) << response.error();
  std::string buffer(65536, '\x01');
  auto got = (*response)->read(buffer);
  ASSERT_TRUE(got) << got.error();
  EXPECT_GT(*got, 0u);
  // The buffer was filled with 0x01, so a zero here shows the read really wrote data.
  EXPECT_EQ(buffer[0], '\0');
  // A client that gathered the 64 MiB body would have grown by about that.
  EXPECT_LT(resident_kib() - before, 16 * 1024);
}

}  // namespace
