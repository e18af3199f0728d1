#pragma once
// The entry point of a libFuzzer target, with the input as a string_view.
#include <cstddef>
#include <cstdint>
#include <string_view>

#define FUZZ_TARGET(name)                                                                \
  static int fuzz_one(std::string_view name);                                            \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {             \
    return fuzz_one(std::string_view(reinterpret_cast<const char*>(bytes), size));       \
  }                                                                                      \
  static int fuzz_one(std::string_view name)
