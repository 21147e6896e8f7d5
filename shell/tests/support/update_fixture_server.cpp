#include "support/update_fixture_server.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace bvtest {
namespace {

// Output is discarded; any non-zero status, including a shell failure, throws with the command
// text.
void run_or_throw(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("fixture command failed: " + command);
  }
}

// P-256 keys: quick to make, so every test process can have its own CA.
void make_ca(const std::string& dir, const std::string& name) {
  // Self-signed, marked as a critical CA that may sign certificates, and valid for two days.
  run_or_throw("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" + name +
               "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign" +
               " -keyout " + dir + "/" + name + ".key -out " + dir + "/" + name + ".pem");
}

}  // namespace

UpdateFixtureServer::UpdateFixtureServer() {
  const std::string dir = dir_.path();
  make_ca(dir, "ca");
  make_ca(dir, "stranger");
  write_file(dir + "/server.ext",
             "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  run_or_throw("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 -keyout " +
               dir + "/server.key -out " + dir + "/server.csr");
  // -CAcreateserial also writes a serial file beside ca.pem in the same directory.
  run_or_throw("openssl x509 -req -days 2 -in " + dir + "/server.csr -CA " + dir + "/ca.pem -CAkey " + dir +
               "/ca.key -CAcreateserial -extfile " + dir + "/server.ext -out " + dir + "/server.pem");
  ca_pem_ = read_file(dir + "/ca.pem");
  stranger_ca_pem_ = read_file(dir + "/stranger.pem");
  std::filesystem::create_directories(dir + "/files");

  const std::string ports_file = dir + "/ports.json";
  process_ = std::make_unique<TestProcess>(
      std::vector<std::string>{"/usr/bin/python3", "-I", std::string(BV_FIXTURES_DIR) + "/update_server.py", "--cert",
                               dir + "/server.pem", "--key", dir + "/server.key", "--files", dir + "/files",
                               "--credential", kCredential, "--ports-file", ports_file});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(ports_file)) {
    // Gives up after 10 s, or as soon as the server has exited, and reports its stderr.
    if (std::chrono::steady_clock::now() > deadline || process_->wait_for(std::chrono::milliseconds(0))) {
      throw std::runtime_error("update fixture server did not start: " + process_->stderr_text());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // at() throws if any of the three keys is missing.
  const auto ports = nlohmann::json::parse(read_file(ports_file));
  https_port_ = ports.at("https").get<int>();
  other_port_ = ports.at("other").get<int>();
  http_port_ = ports.at("http").get<int>();
}

UpdateFixtureServer::~UpdateFixtureServer() = default;

std::string UpdateFixtureServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(https_port_) + path;
}

std::string UpdateFixtureServer::other_url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(other_port_) + path;
}

std::string UpdateFixtureServer::http_url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + path;
}

void UpdateFixtureServer::put_file(const std::string& relative_path, const std::string& content) const {
  const std::filesystem::path full = std::filesystem::path(dir_.path()) / "files" / relative_path;
  // Parent directories are created first; for example, "latest/update.json" lands at
  // files/latest/update.json, and an existing file is overwritten.
  std::filesystem::create_directories(full.parent_path());
  write_file(full.string(), content);
}

}  // namespace bvtest
