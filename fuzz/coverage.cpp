// Coverage for libFuzzer from g++-built code. The program needs g++ 12 (std::expected), whose
// only PC coverage libFuzzer no longer takes, so the fuzzed modules are built with
// -finstrument-functions and each (function, call site) pair bumps one of these inline 8-bit
// counters, registered with libFuzzer as clang's -fsanitize-coverage=inline-8bit-counters would.
// -fsanitize-coverage=trace-cmp adds the comparisons. Nothing here is instrumented itself.
#include <cstddef>
#include <cstdint>

extern "C" {
void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);
void __sanitizer_cov_pcs_init(const uintptr_t* pcs_beg, const uintptr_t* pcs_end);
}

namespace {

constexpr size_t kSlots = 1 << 16;
uint8_t counters[kSlots];
// libFuzzer reads (pc, flags) pairs; the slot numbers stand in for program counters.
uintptr_t pcs[2 * kSlots];

struct Register {
  __attribute__((no_instrument_function)) Register() {
    for (size_t i = 0; i < kSlots; ++i) pcs[2 * i] = i + 1;
    __sanitizer_cov_8bit_counters_init(counters, counters + kSlots);
    __sanitizer_cov_pcs_init(pcs, pcs + 2 * kSlots);
  }
} const registered;

}  // namespace

extern "C" {
__attribute__((no_instrument_function)) void __cyg_profile_func_enter(void* fn, void* site) {
  auto h = reinterpret_cast<uintptr_t>(fn) * 0x9E3779B97F4A7C15ull ^ reinterpret_cast<uintptr_t>(site);
  ++counters[(h ^ (h >> 29)) & (kSlots - 1)];
}
__attribute__((no_instrument_function)) void __cyg_profile_func_exit(void*, void*) {}
// g++ also traces floating-point comparisons, which libFuzzer has no use for.
__attribute__((no_instrument_function)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((no_instrument_function)) void __sanitizer_cov_trace_cmpd(double, double) {}
}
