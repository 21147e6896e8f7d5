/*
 * Checks how bv::log turns a directive string into a level for each target, and a colour setting
 * into a choice. Unset, empty or unparsable input leaves both targets at Error, and a bare level
 * sets the default for both. A name=level directive covers that target and every module under it
 * by "::" path, and the more specific directive wins. Level names ignore case, and spaces around
 * names, "=" and levels are dropped.
 */
#include "core/logging.hpp"

#include <gtest/gtest.h>

namespace {

using bv::log::Level;

struct FilterCase {
  const char* name;
  std::optional<std::string_view> directives;
  Level app;
  Level update;
};

TEST(LogFilter, LevelsPerTarget) {
  // A prefix counts only at a "::" boundary, so a directive naming just the front part of the
  // target name matches neither target. A directive with an unknown level is dropped as a whole.
  const FilterCase cases[] = {
      {"unset", std::nullopt, Level::Error, Level::Error},
      {"empty", "", Level::Error, Level::Error},
      {"plain info", "info", Level::Info, Level::Info},
      {"upper case", "INFO", Level::Info, Level::Info},
      {"update only", "brimvale_desktop_lib::update=info", Level::Error, Level::Info},
      {"prefix covers module", "brimvale_desktop_lib=info", Level::Info, Level::Info},
      {"specific beats prefix", "brimvale_desktop_lib=info,brimvale_desktop_lib::update=off", Level::Info, Level::Off},
      {"default and directive", "warn,brimvale_desktop_lib::update=trace", Level::Warn, Level::Trace},
      {"name prefix is not a module prefix", "brimvale=info", Level::Error, Level::Error},
      {"junk", "junk", Level::Error, Level::Error},
      {"bad level ignored", "brimvale_desktop_lib=loud", Level::Error, Level::Error},
      {"spaces", " brimvale_desktop_lib = debug ", Level::Debug, Level::Debug},
  };
  for (const auto& row : cases) {
    const auto filter = bv::log::parse_filter(row.directives);
    EXPECT_EQ(filter.level_for(bv::log::kAppTarget), row.app) << row.name;
    EXPECT_EQ(filter.level_for(bv::log::kUpdateTarget), row.update) << row.name;
  }
}

TEST(LogFilter, ColorChoice) {
  // No value and "auto" both give Auto.
  EXPECT_EQ(bv::log::parse_color_choice(std::nullopt), bv::log::ColorChoice::Auto);
  EXPECT_EQ(bv::log::parse_color_choice("always"), bv::log::ColorChoice::Always);
  EXPECT_EQ(bv::log::parse_color_choice("never"), bv::log::ColorChoice::Never);
  EXPECT_EQ(bv::log::parse_color_choice("auto"), bv::log::ColorChoice::Auto);
}

}  // namespace
