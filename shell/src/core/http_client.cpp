#include "core/http_client.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>

#include <fmt/format.h>

namespace bv::http {
namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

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
long positive_ms(std::chrono::milliseconds limit) {
  return static_cast<long>(std::max<std::int64_t>(limit.count(), 1));
}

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

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// The scheme of an absolute URL in lower case, or libcurl's description of
// why it is not one.
Result<std::string> scheme_of(const std::string& url) {
  UrlPtr parsed(curl_url());
  if (!parsed) return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  if (const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); code != CURLUE_OK) {
    return fail(curl_url_strerror(code));
  }
  char* scheme = nullptr;
  if (const CURLUcode code = curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0); code != CURLUE_OK) {
    return fail(curl_url_strerror(code));
  }
  std::string text(scheme);
  curl_free(scheme);
  return text;
}

// One GET and its redirect hops on a multi handle that only moves while the
// caller is inside get() or read(). The write callback takes one chunk at a
// time and pauses the transfer until the caller has consumed it, so memory
// stays at one libcurl chunk whatever the size of the body.
class CurlResponse final : public Response {
 public:
  explicit CurlResponse(const Options& options)
      : options_(options), start_(Clock::now()), deadline_(start_ + options.total_timeout) {}

  ~CurlResponse() override {
    if (attached_) curl_multi_remove_handle(multi_.get(), easy_.get());
  }

  CurlResponse(const CurlResponse&) = delete;
  CurlResponse& operator=(const CurlResponse&) = delete;

  long status() const override { return status_; }
  const std::string& url() const override { return url_; }

  std::optional<std::string> header(std::string_view name) const override {
    for (auto it = headers_.rbegin(); it != headers_.rend(); ++it) {
      if (it->first.size() == name.size() && ::strncasecmp(it->first.data(), name.data(), name.size()) == 0) {
        return it->second;
      }
    }
    return std::nullopt;
  }

  Result<size_t> read(std::span<char> buffer) override {
    // The limit covers the caller's reads too, even when the bytes are
    // already here: a transfer that took too long has failed.
    if (Clock::now() >= deadline_) return fail(timeout_text());
    if (buffer.empty()) return size_t{0};
    if (pending_offset_ == pending_.size()) {
      if (auto filled = fill_pending(); !filled) return fail(filled.error());
      if (pending_offset_ == pending_.size()) return size_t{0};
    }
    const size_t count = std::min(buffer.size(), pending_.size() - pending_offset_);
    std::copy_n(pending_.data() + pending_offset_, count, buffer.data());
    pending_offset_ += count;
    return count;
  }

  Result<void> start(std::string_view first_url) {
    if (!ensure_global_init()) return fail(curl_easy_strerror(CURLE_FAILED_INIT));
    easy_.reset(curl_easy_init());
    multi_.reset(curl_multi_init());
    if (!easy_ || !multi_) return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));

    std::string current(first_url);
    for (int redirects = 0;; ++redirects) {
      if (auto begun = begin_hop(current, redirects == 0); !begun) return begun;
      if (auto headed = pump([this] { return headers_done_; }); !headed) return headed;
      if (!headers_done_) return fail(curl_easy_strerror(CURLE_GOT_NOTHING));

      const bool is_redirect = status_ >= 300 && status_ < 400 && header("Location").value_or("") != "";
      if (!is_redirect || options_.max_redirects <= 0) {
        url_ = current;
        return {};
      }
      if (redirects >= options_.max_redirects) {
        return fail(fmt::format("Maximum ({}) redirects followed", options_.max_redirects));
      }
      // libcurl resolves the Location against the hop's URL only once that
      // response is complete; a redirect's body is short and thrown away.
      if (auto drained = drain(); !drained) return drained;
      char* location = nullptr;
      if (curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr) {
        url_ = current;
        return {};
      }
      current = location;
    }
  }

 private:
  std::string timeout_text() const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
    return fmt::format("Operation timed out after {} milliseconds with {} bytes received", elapsed.count(),
                       body_received_);
  }

  std::chrono::milliseconds remaining() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
  }

  std::string error_text(CURLcode code) const {
    if (error_[0] != '\0') return std::string(error_);
    return curl_easy_strerror(code);
  }

  Result<void> begin_hop(const std::string& url, bool first) {
    auto scheme = scheme_of(url);
    if (!scheme) return fail(scheme.error());
    const bool allowed = *scheme == "https" || (!options_.https_only && *scheme == "http");
    if (!allowed) {
      return fail(first ? fmt::format("Refusing URL with scheme \"{}\": {}", *scheme, url)
                        : fmt::format("Refusing redirect to URL with scheme \"{}\": {}", *scheme, url));
    }
    if (remaining().count() <= 0) return fail(timeout_text());

    if (attached_) {
      curl_multi_remove_handle(multi_.get(), easy_.get());
      attached_ = false;
    }
    curl_easy_reset(easy_.get());
    headers_.clear();
    headers_done_ = false;
    finished_ = false;
    result_ = CURLE_OK;
    paused_ = false;
    pending_.clear();
    pending_offset_ = 0;
    body_received_ = 0;
    status_ = 0;
    error_[0] = '\0';

    CURL* easy = easy_.get();
    set_common(easy);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    const char* protocols = options_.https_only ? "https" : "http,https";
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    // libcurl enforces the rest of the overall deadline on its own as well.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, positive_ms(remaining()));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, positive_ms(remaining()));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "brimvale-desktop");
    // One stream at a time needs no multiplexing, and pausing an HTTP/2
    // stream has had flow-control bugs in libcurl releases of this age.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlResponse::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlResponse::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // Only the given roots count: a reset handle points at the system's CA
    // file again, so both places are cleared on every hop.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    if (options_.ca_pem) {
      curl_blob blob{const_cast<char*>(options_.ca_pem->data()), options_.ca_pem->size(), CURL_BLOB_COPY};
      curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    }
    // Credentials go to the host the caller named, never to wherever it
    // redirects to.
    header_list_.reset();
    if (first) {
      curl_slist* list = nullptr;
      for (const auto& line : options_.first_hop_headers) {
        curl_slist* extended = curl_slist_append(list, line.c_str());
        if (extended == nullptr) {
          curl_slist_free_all(list);
          return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        }
        list = extended;
      }
      header_list_.reset(list);
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list_.get());

    if (const CURLMcode code = curl_multi_add_handle(multi_.get(), easy); code != CURLM_OK) {
      return fail(curl_multi_strerror(code));
    }
    attached_ = true;
    return {};
  }

  // Drives the transfer until `done` holds, the transfer ends, or the
  // deadline passes.
  Result<void> pump(const std::function<bool()>& done) {
    while (true) {
      int running = 0;
      if (const CURLMcode code = curl_multi_perform(multi_.get(), &running); code != CURLM_OK) {
        return fail(curl_multi_strerror(code));
      }
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy_.get()) {
          finished_ = true;
          result_ = message->data.result;
        }
      }
      if (finished_ && result_ != CURLE_OK) return fail(error_text(result_));
      if (done() || finished_) return {};
      const auto left = remaining();
      if (left.count() <= 0) return fail(timeout_text());
      const int wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 1000));
      if (const CURLMcode code = curl_multi_poll(multi_.get(), nullptr, 0, wait_ms, nullptr); code != CURLM_OK) {
        return fail(curl_multi_strerror(code));
      }
    }
  }

  bool has_pending() const { return pending_offset_ < pending_.size(); }

  // Moves the next chunk of the body into pending_; leaves it empty at the
  // end of the body.
  Result<void> fill_pending() {
    pending_.clear();
    pending_offset_ = 0;
    if (finished_) return result_ == CURLE_OK ? Result<void>{} : fail(error_text(result_));
    if (paused_) {
      paused_ = false;
      // Unpausing may hand the held chunk to on_body right away.
      if (const CURLcode code = curl_easy_pause(easy_.get(), CURLPAUSE_CONT); code != CURLE_OK) {
        return fail(error_text(code));
      }
    }
    return pump([this] { return has_pending(); });
  }

  Result<void> drain() {
    while (true) {
      if (auto filled = fill_pending(); !filled) return filled;
      if (!has_pending() && finished_) return {};
    }
  }

  static size_t on_header(char* data, size_t size, size_t count, void* userdata) {
    auto* self = static_cast<CurlResponse*>(userdata);
    const size_t length = size * count;
    const std::string_view line = trim(std::string_view(data, length));
    if (line.starts_with("HTTP/")) {
      // A new response begins (after a 1xx): its headers replace the last.
      self->headers_.clear();
      self->headers_done_ = false;
    } else if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(self->easy_.get(), CURLINFO_RESPONSE_CODE, &code);
      if (code < 100 || code >= 200) {
        self->status_ = code;
        self->headers_done_ = true;
      }
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      self->headers_.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    return length;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* userdata) {
    auto* self = static_cast<CurlResponse*>(userdata);
    if (self->has_pending()) {
      // libcurl keeps this chunk and offers it again after the unpause.
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    const size_t length = size * count;
    self->pending_.assign(data, length);
    self->pending_offset_ = 0;
    self->body_received_ += length;
    return length;
  }

  Options options_;
  Clock::time_point start_;
  Clock::time_point deadline_;
  EasyPtr easy_;
  MultiPtr multi_;
  SlistPtr header_list_;
  bool attached_ = false;
  char error_[CURL_ERROR_SIZE] = {};

  std::string url_;
  long status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool headers_done_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  bool paused_ = false;
  std::string pending_;
  size_t pending_offset_ = 0;
  std::uint64_t body_received_ = 0;
};

}  // namespace

Result<std::unique_ptr<Response>> get(std::string_view url, const Options& options) {
  auto response = std::make_unique<CurlResponse>(options);
  if (auto started = response->start(url); !started) return fail(started.error());
  return std::unique_ptr<Response>(std::move(response));
}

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
