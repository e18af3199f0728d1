#pragma once
// A companion that shows nothing: the base of the tests' companions, which override what they
// record.
#include <mutex>
#include <string>
#include <string_view>

#include "overlay/companion.h"

namespace corvale::testing {

struct NullCompanion : companion::CompanionAccess {
  std::mutex mu;
  std::unique_lock<std::mutex> lock() override { return std::unique_lock(mu); }
  bool rehearsing() const override { return false; }
  void refresh(host::App&) override {}
  void report(host::App&, std::string_view) override {}
  void update_transcript(host::App&, const companion::OperationContext&, uint32_t, const std::string&, bool) override {}
  void preview_failed(host::App&, const companion::OperationContext&) override {}
  Result<> report_recording_error(host::App&, const companion::OperationContext&, std::string_view) override {
    return {};
  }
  void set_transcription_backlog(host::App&, const companion::OperationContext&, bool) override {}
};

}  // namespace corvale::testing
