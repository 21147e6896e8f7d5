#pragma once

// The one HTTP wrapper of the program (libcurl underneath): the loopback
// health probe and the update registry both go through here. Nothing else
// touches curl.

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace bv::http {

struct Options {
  // One deadline for the whole transfer: connect, TLS, every redirect hop,
  // headers and every body read by the caller.
  std::chrono::milliseconds total_timeout{15000};
  // Sent to the first URL only, never to a redirect target ("Name: value").
  std::vector<std::string> first_hop_headers;
  // Redirects are followed by hand, at most this many in a row; with 0 a
  // redirect is returned as the response.
  int max_redirects = 0;
  // Refuse any URL that is not https, the first one and every redirect target.
  bool https_only = false;
  // PEM bundle to verify servers against; the system store is never read.
  std::optional<std::string> ca_pem;
};

class Response {
 public:
  virtual ~Response() = default;
  virtual long status() const = 0;
  // Final URL after redirects.
  virtual const std::string& url() const = 0;
  // Header value by case-insensitive name, surrounding white space removed;
  // the last one when it occurs more than once.
  virtual std::optional<std::string> header(std::string_view name) const = 0;
  // Reads up to buffer.size() bytes of the body; 0 at its end. Fails with the
  // client's description, e.g. when the overall deadline has passed.
  virtual Result<size_t> read(std::span<char> buffer) = 0;
};

// GET up to the final response's headers. The failure text is the client's
// own description, without any prefix.
Result<std::unique_ptr<Response>> get(std::string_view url, const Options& options);

// One independent plain-HTTP GET (fresh connection, no proxy, no redirects)
// with a whole-request limit; the status, or nothing on any transport error.
// The body is not read.
std::optional<long> probe_status(std::string_view url, std::chrono::milliseconds timeout);

}  // namespace bv::http
