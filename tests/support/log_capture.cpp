/*
 * Hangs an extra sink on one target's logger and stores a copy of each message that reaches it.
 * The constructor notes the old level before changing it, and the destructor takes out its own
 * sink and restores that level.
 */
#include "support/log_capture.h"

#include <algorithm>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "util/log.h"

namespace corvale::testing {

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<Record> records;  // guarded by the sink's own mutex
  // Taken by the writer and by records() and clear(): the base class's mutex is a protected member
  // that LogCapture cannot reach.
  std::mutex read_mu;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(read_mu);
    // The payload is a view that holds only during this call, so the text is copied.
    records.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

LogCapture::LogCapture(std::string_view target, spdlog::level::level_enum level)
    : logger_(log::get(target)), sink_(std::make_shared<Sink>()), previous_(logger_->level()) {
  logger_->set_level(level);
  logger_->sinks().push_back(sink_);
}

LogCapture::~LogCapture() {
  auto& sinks = logger_->sinks();
  // Compares pointers, so the logger's other sinks stay in place.
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  logger_->set_level(previous_);
}

std::vector<LogCapture::Record> LogCapture::records() const {
  std::lock_guard lock(sink_->read_mu);
  return sink_->records;
}

std::vector<std::string> LogCapture::at(spdlog::level::level_enum level) const {
  std::vector<std::string> out;
  // Works on the copy that records() returns, so the lock is not held while filtering.
  for (const auto& [l, text] : records())
    if (l == level) out.push_back(text);
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(sink_->read_mu);
  sink_->records.clear();
}

}  // namespace corvale::testing
