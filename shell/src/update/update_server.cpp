/*
 * Builds the update server settings from environment variables, with a compiled-in URL and the
 * built-in root list as fallbacks, and performs the authenticated GET that the updater's requests
 * go through. settings_from_env has to succeed first; the Settings it returns carry the base URL,
 * credential, roots and time limit that update_server_get applies to each request.
 */
#include "update/update_server.hpp"

#include <fcntl.h>

#include <fmt/format.h>

#include "core/env.hpp"
#include "core/fd.hpp"
#include "core/os_error.hpp"
#include "embedded_assets.hpp"

#ifndef BV_UPDATE_BASE_URL
// With this empty default, only BV_UPDATE_URL can supply a server, and settings_from_env fails
// without it.
#define BV_UPDATE_BASE_URL ""
#endif

namespace bv::update {
namespace {

// An empty value is as good as none for these settings.
std::optional<std::string> non_empty_env(const char* name) {
  // Unset and set-but-empty both come back as nullopt.
  auto value = env_var(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

Result<std::string> read_whole_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(last_os_error());
  std::string content;
  char buffer[8192];
  while (true) {
    // An interrupted read is retried, and the loop ends at end of file (count 0).
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (count == 0) return content;
    content.append(buffer, static_cast<size_t>(count));
  }
}

}  // namespace

std::string_view build_default_base_url() { return BV_UPDATE_BASE_URL; }

Result<Settings> settings_from_env(std::string_view default_base_url) {
  Settings settings;
  if (auto url = non_empty_env("BV_UPDATE_URL")) {
    settings.base_url = std::move(*url);
  } else {
    settings.base_url = default_base_url;
  }
  while (!settings.base_url.empty() && settings.base_url.back() == '/') settings.base_url.pop_back();
  // A value made only of slashes is trimmed to empty and fails here as well.
  if (settings.base_url.empty()) return fail("Update-Server nicht eingerichtet: BV_UPDATE_URL ist nicht gesetzt");

  auto credential = non_empty_env("BV_UPDATE_CREDENTIAL");
  if (!credential) return fail("Update-Zugang fehlt: BV_UPDATE_CREDENTIAL ist nicht gesetzt");
  // It becomes a header line: a line break in it would smuggle in others.
  for (const char c : *credential) {
    // Bytes below 0x20 and DEL are refused; bytes of 0x80 and above pass because of the unsigned
    // cast.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("Update-Zugang ungültig: BV_UPDATE_CREDENTIAL enthält Steuerzeichen");
    }
  }
  settings.credential = std::move(*credential);

  // An unreadable file fails with its path and the system's error; the built-in list is not used
  // instead.
  if (auto ca_file = non_empty_env("BV_UPDATE_CA_FILE")) {
    auto pem = read_whole_file(*ca_file);
    if (!pem) return fail(fmt::format("BV_UPDATE_CA_FILE {} nicht lesbar: {}", *ca_file, pem.error()));
    settings.ca_pem = std::move(*pem);
  } else {
    // The built-in bundle is copied into the string.
    const auto bundle = embedded::ca_bundle();
    settings.ca_pem.assign(reinterpret_cast<const char*>(bundle.data()), bundle.size());
  }
  return settings;
}

Result<std::unique_ptr<http::Response>> update_server_get(const std::string& url, const Settings& settings) {
  http::Options options;
  options.total_timeout = settings.time_limit;
  // Kept to the first request, so a redirect target does not receive the credential.
  options.first_hop_headers.push_back("Authorization: Basic " + settings.credential);
  options.max_redirects = 5;
  // A redirect to plain http would put the download in the clear.
  options.https_only = true;
  options.ca_pem = settings.ca_pem;
  auto response = http::get(url, options);
  if (!response) return fail("HTTP-Fehler: " + response.error());
  // Any final status below 400 is returned, so callers still check for 200 themselves.
  if (const long status = (*response)->status(); status >= 400) {
    return fail(fmt::format("HTTP-Fehler: Status {} für {}", status, (*response)->url()));
  }
  return response;
}

}  // namespace bv::update
