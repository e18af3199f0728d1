#pragma once
// Brotli-compressed copies of test texts for asset tables (which hold views): the copies live
// until the test process ends.
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include <brotli/encode.h>

namespace corvale::testing {

inline std::string_view brotli(std::string_view text) {
  static std::mutex mu;
  static std::deque<std::string> kept;
  std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
  size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  std::lock_guard l(mu);
  return kept.emplace_back(std::move(out));
}

}  // namespace corvale::testing
