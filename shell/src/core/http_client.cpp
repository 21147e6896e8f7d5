#include "core/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>

namespace bv::http {
namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

// libcurl's global set-up is not thread-safe on every build, so it happens
// once, before the first handle, whoever asks first.
bool ensure_global_init() {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return initialised;
}

EasyPtr new_easy() {
  if (!ensure_global_init()) return nullptr;
  return EasyPtr(curl_easy_init());
}

// 0 means "no limit" to libcurl; a spent budget must still end the transfer.
long positive_ms(std::chrono::milliseconds limit) { return static_cast<long>(std::max<std::int64_t>(limit.count(), 1)); }

// Settings every request of the program shares: no proxy (the environment's
// proxy variables are ignored), no automatic redirects, no signals (timeouts
// must not use SIGALRM in a GTK process).
void set_common(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
}

size_t refuse_body(char*, size_t, size_t, void* userdata) {
  *static_cast<bool*>(userdata) = true;
  return 0;  // aborts the transfer: the probe only wants the status line
}

}  // namespace

std::optional<long> probe_status(std::string_view url, std::chrono::milliseconds timeout) {
  EasyPtr easy = new_easy();
  if (!easy) return std::nullopt;
  const std::string target(url);
  bool body_refused = false;
  set_common(easy.get());
  curl_easy_setopt(easy.get(), CURLOPT_URL, target.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, positive_ms(timeout));
  curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT_MS, positive_ms(timeout));
  // Each probe stands alone: a connection left over from the previous one
  // may belong to a process that has since died.
  curl_easy_setopt(easy.get(), CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &refuse_body);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body_refused);

  const CURLcode code = curl_easy_perform(easy.get());
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && body_refused)) return std::nullopt;
  long status = 0;
  if (curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status == 0) return std::nullopt;
  return status;
}

}  // namespace bv::http
