/*
 * Builds the program's two spdlog loggers, one per target, which write formatted lines to stderr.
 * Until init_logging runs, loggers() hands out error-level loggers without color. init_logging
 * reads BV_LOG and BV_LOG_STYLE, and parse_filter turns the directives into a Filter. level_for
 * then picks each target's level, and init_logging_with replaces both logger objects with new ones
 * that share a stderr sink and an optional extra sink.
 */
#include "core/logging.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include "core/env.hpp"

namespace bv::log {
namespace {

// Case-insensitive: "WARN" and "Warn" give Level::Warn; anything else, such as "warning", gives
// nullopt, which parse_filter treats as a target name or a rejected directive.
std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Off:
      return spdlog::level::off;
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
  }
  // Reached only for a value outside the enumerators, which falls back to the error level.
  return spdlog::level::err;
}

// "[2026-12-15T10:00:00.123Z INFO  brimvale_desktop_lib] Backend bereit"
class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit StderrSink(bool color) : color_(color) {}

 protected:
  // Levels without a case here, such as err and critical, print as ERROR in red.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const char* name = "ERROR";
    const char* color = "\x1b[31m";
    switch (msg.level) {
      case spdlog::level::trace:
        name = "TRACE";
        color = "\x1b[36m";
        break;
      case spdlog::level::debug:
        name = "DEBUG";
        color = "\x1b[34m";
        break;
      case spdlog::level::info:
        name = "INFO";
        color = "\x1b[32m";
        break;
      case spdlog::level::warn:
        name = "WARN";
        color = "\x1b[33m";
        break;
      default:
        break;
    }
    // Cutting to milliseconds makes %S print the fraction, e.g. 00.123; {:<5} pads "INFO" to five
    // columns so messages line up, with the padding inside the color codes.
    const auto time = std::chrono::time_point_cast<std::chrono::milliseconds>(msg.time);
    const std::string line =
        fmt::format("[{:%Y-%m-%dT%H:%M:%S}Z {}{:<5}{} {}] {}\n", time, color_ ? color : "", name,
                    color_ ? "\x1b[0m" : "", fmt::string_view(msg.logger_name.data(), msg.logger_name.size()),
                    fmt::string_view(msg.payload.data(), msg.payload.size()));
    // A log line that cannot be written is dropped; logging never fails.
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
  }
  void flush_() override { (void)std::fflush(stderr); }

 private:
  bool color_;
};

struct Loggers {
  std::shared_ptr<spdlog::logger> app;
  std::shared_ptr<spdlog::logger> update;
};

Loggers& loggers() {
  // Before init_logging both loggers report errors only, with no color, so a failure during
  // start-up still reaches stderr.
  static Loggers instance = [] {
    auto sink = std::make_shared<StderrSink>(false);
    Loggers made{std::make_shared<spdlog::logger>(std::string(kAppTarget), sink),
                 std::make_shared<spdlog::logger>(std::string(kUpdateTarget), sink)};
    made.app->set_level(spdlog::level::err);
    made.update->set_level(spdlog::level::err);
    return made;
  }();
  return instance;
}

}  // namespace

// The longest covering prefix wins, where a prefix covers a target equal to it or followed by
// "::". With directives foo=debug and foo::net=trace, target "foo::net::tls" gets Trace, "foo"
// gets Debug, and "foobar" gets default_level.
Level Filter::level_for(std::string_view target) const {
  Level level = default_level;
  size_t best = 0;
  bool matched = false;
  for (const auto& [prefix, directive_level] : directives) {
    const bool covers =
        target == prefix || (target.size() > prefix.size() + 1 && target.substr(0, prefix.size()) == prefix &&
                             target.substr(prefix.size(), 2) == "::");
    // Later directives for the same prefix win, as with every such filter.
    if (covers && (!matched || prefix.size() >= best)) {
      level = directive_level;
      best = prefix.size();
      matched = true;
    }
  }
  return level;
}

// Items are comma-separated and trimmed, and empty ones are skipped: "warn, foo=debug, bar,
// baz=loud" gives default Warn, foo at Debug and bar at Trace, and drops baz because its level
// does not parse. A later bare level replaces an earlier one.
Filter parse_filter(std::optional<std::string_view> directives) {
  Filter filter;
  if (!directives) return filter;
  std::string_view rest = *directives;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view item = trim(rest.substr(0, comma));
    if (!item.empty()) {
      const size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_level(item)) {
          filter.default_level = *level;
        } else {
          // A bare name switches on everything of that target.
          filter.directives.emplace_back(std::string(item), Level::Trace);
        }
      } else {
        const std::string_view target = trim(item.substr(0, eq));
        const auto level = parse_level(trim(item.substr(eq + 1)));
        if (!target.empty() && level) filter.directives.emplace_back(std::string(target), *level);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return filter;
}

// An unset variable or any other text, including "Always", gives Auto.
ColorChoice parse_color_choice(std::optional<std::string_view> style) {
  if (style == "always") return ColorChoice::Always;
  if (style == "never") return ColorChoice::Never;
  return ColorChoice::Auto;
}

void init_logging_with(const Filter& filter, ColorChoice color, std::shared_ptr<spdlog::sinks::sink> extra_sink) {
  // Auto uses color only when stderr is a terminal.
  const bool use_color = color == ColorChoice::Always || (color == ColorChoice::Auto && ::isatty(STDERR_FILENO) == 1);
  auto sink = std::make_shared<StderrSink>(use_color);
  std::vector<spdlog::sink_ptr> sinks{sink};
  // The extra sink receives the same lines as stderr, filtered by the same logger levels.
  if (extra_sink) sinks.push_back(std::move(extra_sink));
  Loggers& all = loggers();
  all.app = std::make_shared<spdlog::logger>(std::string(kAppTarget), sinks.begin(), sinks.end());
  all.update = std::make_shared<spdlog::logger>(std::string(kUpdateTarget), sinks.begin(), sinks.end());
  all.app->set_level(to_spdlog(filter.level_for(kAppTarget)));
  all.update->set_level(to_spdlog(filter.level_for(kUpdateTarget)));
  // Lines must reach stderr before an abort or an exec.
  all.app->flush_on(spdlog::level::trace);
  all.update->flush_on(spdlog::level::trace);
}

void init_logging() {
  const std::optional<std::string> directives = env_var("BV_LOG");
  const std::optional<std::string> style = env_var("BV_LOG_STYLE");
  init_logging_with(parse_filter(directives), parse_color_choice(style));
}

// Each call reads the current pointer, so after init_logging_with it returns the new logger.
spdlog::logger& app() { return *loggers().app; }
spdlog::logger& update() { return *loggers().update; }

}  // namespace bv::log
