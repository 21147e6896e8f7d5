#pragma once

// Download of the update file into the private staging directory, with its
// digest checked on the way.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "update/update_server.hpp"
#include "update/update_target.hpp"
#include "webshell/app_handle.hpp"

namespace bv::update {

// TMPDIR as it is (an empty value included), else "/tmp"; read on every call.
std::string system_temp_dir();
// {temp}/brimvale-update and {temp}/brimvale-update/brimvale-desktop.new.
std::string staging_dir_path(std::string_view temp_dir);
std::string staging_file_path(std::string_view temp_dir);

// The announced body size: surrounding white space ignored, one optional
// "+", then only decimal digits that fit 64 bits. Anything else is 0.
std::uint64_t parse_content_length(std::optional<std::string_view> value);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// download_update with explicit settings and temporary directory. Answers
// with the staging file's path. An executable this user cannot replace is
// refused before anything is requested.
Result<std::string> download_update(webshell::AppHandle& app, const std::string& download_url,
                                    const std::string& expected_sha256, const Settings& settings,
                                    const std::string& temp_dir,
                                    const ExecutableSource& executable = current_executable);

}  // namespace bv::update
