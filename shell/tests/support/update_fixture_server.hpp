#pragma once

// The update registry stand-in (fixtures/update_server.py) under a
// throwaway CA made with the openssl CLI: started by the constructor,
// killed by the destructor. See the script for the path directives.

#include <memory>
#include <string>

#include "support/test_process.hpp"

namespace bvtest {

class UpdateFixtureServer {
 public:
  // The Base64 Basic credential the server accepts ("user:token").
  static constexpr const char* kCredential = "dXNlcjp0b2tlbg==";

  UpdateFixtureServer();
  ~UpdateFixtureServer();
  UpdateFixtureServer(const UpdateFixtureServer&) = delete;
  UpdateFixtureServer& operator=(const UpdateFixtureServer&) = delete;

  // "https://127.0.0.1:{port}" + path on the main https port; other_url and
  // http_url likewise for the second https origin and the plain port.
  std::string url(const std::string& path) const;
  std::string other_url(const std::string& path) const;
  std::string http_url(const std::string& path) const;

  // Publishes a file under the served directory (parents created).
  void put_file(const std::string& relative_path, const std::string& content) const;

  // The CA that signed the server's certificate, as text and as a file.
  const std::string& ca_pem() const { return ca_pem_; }
  std::string ca_file() const { return dir_ / "ca.pem"; }
  // A CA that signed nothing the server presents.
  const std::string& stranger_ca_pem() const { return stranger_ca_pem_; }

 private:
  TempDir dir_;
  std::unique_ptr<TestProcess> process_;
  int https_port_ = 0;
  int other_port_ = 0;
  int http_port_ = 0;
  std::string ca_pem_;
  std::string stranger_ca_pem_;
};

}  // namespace bvtest
