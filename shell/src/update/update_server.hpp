#pragma once

// The update server's settings and the one request the updater makes of it.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/http_client.hpp"
#include "core/result.hpp"

namespace bv::update {

struct Settings {
  // https URL of the package in the registry, without a trailing "/".
  std::string base_url;
  // Base64 of "user:token" as Basic authentication sends it. Never logged.
  std::string credential;
  // The roots the registry's certificate must chain to.
  std::string ca_pem;
  // One limit for a whole request, body reads included.
  std::chrono::milliseconds time_limit{15000};
};

// The registry URL compiled in as the default (empty unless the build set
// one).
std::string_view build_default_base_url();

// BV_UPDATE_URL (else default_base_url), BV_UPDATE_CREDENTIAL, and
// BV_UPDATE_CA_FILE (else the built-in root list). A missing setting fails
// with a message naming its variable.
Result<Settings> settings_from_env(std::string_view default_base_url = build_default_base_url());

// GET with the Basic credential on the first request only, at most 5
// redirects, https only. Fails as "HTTP-Fehler: {}" on transport errors and
// on a final status of 400 or more; any other status is the caller's to
// judge.
Result<std::unique_ptr<http::Response>> update_server_get(const std::string& url, const Settings& settings);

}  // namespace bv::update
