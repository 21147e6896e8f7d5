/*
 * Constructing the object installs a Sink as the log output, filtered at the given level. Each
 * record is appended under records_mutex, and the reader methods copy records out under the same
 * lock, so a test can read while other threads are logging. The destructor re-initialises logging
 * with a default Filter and without the sink, which ends the capture.
 */
#pragma once

// Captures the program's log records (and when they were written, on the
// monotonic clock) while the object lives (tests only).

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "core/logging.hpp"

namespace bvtest {

struct LogRecord {
  spdlog::level::level_enum level;
  std::string target;
  std::string text;
  std::chrono::steady_clock::time_point at;
};

class LogCapture {
 public:
  // Only default_level is set; every other Filter field keeps its default-constructed value.
  explicit LogCapture(bv::log::Level level = bv::log::Level::Info) : sink_(std::make_shared<Sink>()) {
    bv::log::Filter filter;
    filter.default_level = level;
    bv::log::init_logging_with(filter, bv::log::ColorChoice::Never, sink_);
  }
  ~LogCapture() { bv::log::init_logging_with(bv::log::Filter{}, bv::log::ColorChoice::Never); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const {
    const std::lock_guard lock(sink_->records_mutex);
    return sink_->records;
  }
  // The texts, in order.
  std::vector<std::string> texts() const {
    std::vector<std::string> texts;
    for (const auto& record : records()) texts.push_back(record.text);
    return texts;
  }
  // Returns a copy of the first record whose text matches exactly, or nullopt if none does.
  std::optional<LogRecord> find(const std::string& text) const {
    const std::lock_guard lock(sink_->records_mutex);
    auto found = std::find_if(sink_->records.begin(), sink_->records.end(),
                              [&](const LogRecord& record) { return record.text == text; });
    if (found == sink_->records.end()) return std::nullopt;
    return *found;
  }

 private:
  // records_mutex guards records for both sides: the logging thread in sink_it_ and the reader
  // methods above.
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    std::mutex records_mutex;
    std::vector<LogRecord> records;

   protected:
    // Logger name and payload are views into msg, so they are copied into strings here. The time
    // is taken from steady_clock at capture rather than from the message's own timestamp.
    void sink_it_(const spdlog::details::log_msg& msg) override {
      const std::lock_guard lock(records_mutex);
      records.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                         std::string(msg.payload.data(), msg.payload.size()), std::chrono::steady_clock::now()});
    }
    // Records are stored as they arrive, so there is nothing buffered to flush.
    void flush_() override {}
  };

  std::shared_ptr<Sink> sink_;
};

}  // namespace bvtest
