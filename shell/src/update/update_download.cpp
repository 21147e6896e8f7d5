#include "update/update_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/env.hpp"
#include "core/fd.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/os_error.hpp"

namespace bv::update {
namespace {

constexpr std::string_view kStagingDirName = "brimvale-update";
constexpr std::string_view kStagingFileName = "brimvale-desktop.new";
constexpr size_t kCopyBufferSize = 65536;

struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string hex_lower(const unsigned char* bytes, unsigned int count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(static_cast<size_t>(count) * 2);
  for (unsigned int i = 0; i < count; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0f];
  }
  return text;
}

// Creates the staging directory if needed and opens it. The update file is
// later made executable and swapped in as the program itself, so nobody else
// may be able to put anything into this directory: an existing one must be a
// real directory (no symbolic link) of ours that only we can write to.
Result<Fd> open_staging_dir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == ENOENT) {
      const std::filesystem::path parent = std::filesystem::path(dir).parent_path();
      std::error_code error;
      if (!parent.empty()) std::filesystem::create_directories(parent, error);
      if (error) return fail(os_error_text(error.value()));
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(last_os_error());
    } else if (errno != EEXIST) {
      return fail(last_os_error());
    }
  }
  struct stat named {};
  if (::lstat(dir.c_str(), &named) != 0) return fail(last_os_error());
  if (!S_ISDIR(named.st_mode)) return fail(fmt::format("Update-Verzeichnis {} ist kein Verzeichnis", dir));
  if (named.st_uid != ::geteuid()) {
    return fail(fmt::format("Update-Verzeichnis {} gehört einem anderen Benutzer", dir));
  }
  if ((named.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(fmt::format("Update-Verzeichnis {} ist für andere Benutzer beschreibbar", dir));
  }
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(last_os_error());
  // What was checked by name must be what is now open.
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return fail(last_os_error());
  if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    return fail(fmt::format("Update-Verzeichnis {} wurde während der Prüfung ersetzt", dir));
  }
  return fd;
}

Result<void> write_all(int fd, const char* data, size_t count) {
  while (count > 0) {
    const ssize_t written = ::write(fd, data, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    data += written;
    count -= static_cast<size_t>(written);
  }
  return {};
}

}  // namespace

std::string system_temp_dir() {
  const char* value = std::getenv("TMPDIR");
  return value != nullptr ? std::string(value) : std::string("/tmp");
}

std::string staging_dir_path(std::string_view temp_dir) { return join_path(temp_dir, kStagingDirName); }

std::string staging_file_path(std::string_view temp_dir) {
  return join_path(staging_dir_path(temp_dir), kStagingFileName);
}

std::uint64_t parse_content_length(std::optional<std::string_view> value) {
  if (!value) return 0;
  std::string_view text = *value;
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t total = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (total > (kMax - digit) / 10) return 0;
    total = total * 10 + digit;
  }
  return total;
}

std::string to_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      text += static_cast<char>(lead);
      ++i;
      continue;
    }
    // Allowed range of the second byte per lead byte; later bytes are plain
    // continuation bytes. This rules out overlong forms, surrogates and code
    // points past U+10FFFF.
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    size_t valid = length == 0 ? 0 : 1;
    while (valid > 0 && valid < length && i + valid < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[i + valid]);
      const bool in_range = valid == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
      if (!in_range) break;
      ++valid;
    }
    if (length != 0 && valid == length) {
      text.append(bytes.substr(i, length));
      i += length;
    } else {
      // One replacement per maximal ill-formed part.
      text += kReplacement;
      i += std::max<size_t>(valid, 1);
    }
  }
  return text;
}

Result<std::string> download_update(webshell::AppHandle& app, const std::string& download_url,
                                    const std::string& expected_sha256, const Settings& settings,
                                    const std::string& temp_dir, const ExecutableSource& executable) {
  // Only the registry's "latest" files may become the next executable: a
  // page must not be able to point the updater anywhere else.
  const std::string allowed_prefix = settings.base_url + "/latest/";
  if (!download_url.starts_with(allowed_prefix)) {
    return fail(fmt::format("Download-URL {} liegt nicht unter {}", download_url, allowed_prefix));
  }
  // Downloading a build that apply_update could not put in place would only
  // waste the user's time and bandwidth before failing at the swap.
  auto target = executable();
  if (!target) return fail("current_exe: " + target.error());
  if (auto replaceable = check_replaceable(*target); !replaceable) return fail(replaceable.error());
  log::update().info("Lade Update: {}", download_url);

  auto response = update_server_get(download_url, settings);
  if (!response) return fail(response.error());
  if (const long status = (*response)->status(); status != 200) return fail(fmt::format("Download HTTP {}", status));
  const std::uint64_t total = parse_content_length((*response)->header("Content-Length"));

  const std::string dir = staging_dir_path(temp_dir);
  auto dir_fd = open_staging_dir(dir);
  if (!dir_fd) return fail(dir_fd.error());
  const std::string file_name(kStagingFileName);
  // No symbolic link is followed at the file's name, and the earlier
  // download is truncated so a shorter file leaves no tail.
  Fd file(::openat(dir_fd->get(), file_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return fail(last_os_error());

  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return fail("SHA-256 nicht verfügbar");
  }
  std::vector<char> buffer(kCopyBufferSize);
  std::uint64_t downloaded = 0;
  while (true) {
    auto got = (*response)->read(buffer);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    EVP_DigestUpdate(digest.get(), buffer.data(), *got);
    if (auto written = write_all(file.get(), buffer.data(), *got); !written) return fail(written.error());
    downloaded += *got;
    app.emit("update-progress", Json{{"downloaded", downloaded}, {"total", total}});
  }

  unsigned char raw[EVP_MAX_MD_SIZE];
  unsigned int raw_size = 0;
  EVP_DigestFinal_ex(digest.get(), raw, &raw_size);
  const std::string computed = hex_lower(raw, raw_size);
  if (lower_ascii(expected_sha256) != computed) {
    file.reset();
    ::unlinkat(dir_fd->get(), file_name.c_str(), 0);
    return fail(fmt::format("SHA256-Mismatch: erwartet {}, berechnet {}", expected_sha256, computed));
  }

  struct stat attributes {};
  if (::fstat(file.get(), &attributes) != 0) return fail(last_os_error());
  if (::fchmod(file.get(), 0755) != 0) return fail(last_os_error());
  // The file is about to replace the executable; it must be on disk before
  // the page can ask for that, or a power cut could leave an empty program.
  if (::fsync(file.get()) != 0) return fail(last_os_error());
  if (::close(file.release()) != 0) return fail(last_os_error());
  return join_path(dir, kStagingFileName);
}

}  // namespace bv::update
