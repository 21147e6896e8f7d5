#pragma once

// One logging facility for the whole program. Records go to stderr, each with
// its level and target. The filter comes from BV_LOG (a level, or
// comma-separated target=level directives), the colouring from BV_LOG_STYLE
// (auto, always, never). With nothing set only errors are written.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

namespace bv::log {

inline constexpr std::string_view kAppTarget = "brimvale_desktop_lib";
inline constexpr std::string_view kUpdateTarget = "brimvale_desktop_lib::update";

enum class Level { Off, Error, Warn, Info, Debug, Trace };

struct Filter {
  Level default_level = Level::Error;
  // target prefix -> level; the longest matching prefix wins.
  std::vector<std::pair<std::string, Level>> directives;

  // A directive for "a" covers "a" and "a::b", but not "ab".
  Level level_for(std::string_view target) const;
};

Filter parse_filter(std::optional<std::string_view> directives);

enum class ColorChoice { Auto, Always, Never };
ColorChoice parse_color_choice(std::optional<std::string_view> style);

// Reads BV_LOG and BV_LOG_STYLE and sets up both loggers. Call once, first.
void init_logging();

// Sets up both loggers from an explicit filter; extra_sink (tests) also
// receives every record that passes the filter.
void init_logging_with(const Filter& filter, ColorChoice color,
                       std::shared_ptr<spdlog::sinks::sink> extra_sink = nullptr);

spdlog::logger& app();
spdlog::logger& update();

}  // namespace bv::log
