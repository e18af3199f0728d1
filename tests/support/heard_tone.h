#pragma once
// What a recorder heard of a tone played into a sound server: the 16 kHz frames collected from a
// frame callback (on the recorder's worker), the loud part of them, and its frequency.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/pulse_server.h"
#include "support/wav.h"

namespace corvale::testing {

struct Frames {
  std::mutex mu;
  std::vector<float> samples;
  void add(const float* data, size_t n) {
    std::lock_guard l(mu);
    samples.insert(samples.end(), data, data + n);
  }
  std::vector<float> take() {
    std::lock_guard l(mu);
    return std::exchange(samples, {});
  }
  size_t size() {
    std::lock_guard l(mu);
    return samples.size();
  }
};

// From the first to the last sample above a third of full scale.
inline std::vector<float> loud_part(const std::vector<float>& s) {
  auto loud = [](float v) { return std::fabs(v) > 0.3f; };
  auto first = std::find_if(s.begin(), s.end(), loud);
  auto last = std::find_if(s.rbegin(), s.rend(), loud).base();
  return first < last ? std::vector<float>(first, last) : std::vector<float>{};
}

// From the half periods between zero crossings at 16 kHz that peak above a fifth of full scale
// and lie within a quarter of their median: a sound server on a loaded machine now and then
// drops some milliseconds, whose quiet (with the resampler's ringing in it) and edges are no half
// periods of the tone; a wrong rate moves every one of them.
inline double frequency(const std::vector<float>& s) {
  std::vector<double> halves;
  float peak = 0;
  for (size_t i = 1, last = 0; i < s.size(); ++i) {
    peak = std::max(peak, std::fabs(s[i]));
    if ((s[i - 1] < 0) == (s[i] < 0)) continue;
    if (last > 0 && peak > 0.2f) halves.push_back(static_cast<double>(i - last));
    last = i;
    peak = 0;
  }
  if (halves.empty()) return 0;
  auto sorted = halves;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
  const double median = sorted[sorted.size() / 2];
  double sum = 0;
  size_t n = 0;
  for (double h : halves)
    if (std::fabs(h - median) <= 0.25 * median) sum += h, ++n;
  return 16000.0 / (2 * sum / static_cast<double>(n));
}

// One second of 440 Hz at half scale, 48 kHz stereo, played through the server's default sink;
// answers the loud part of the frames collected until it was followed by 100 ms of quiet (or 20 s
// passed): the playback ends before the last of it has come round through the server.
template <class Server>
std::vector<float> hear_tone(const Server& server, Frames& frames) {
  const auto path = server.dir() / "tone.wav";
  EXPECT_TRUE(write_wav(path, sine(440, 0.5, 1.0, 48000, 2), 48000, 2));
  auto played = server.play(path);
  EXPECT_EQ(played.status, 0) << played.err;
  std::vector<float> heard;
  eventually([&] {
    auto more = frames.take();
    heard.insert(heard.end(), more.begin(), more.end());
    const auto last = std::find_if(heard.rbegin(), heard.rend(), [](float v) { return std::fabs(v) > 0.3f; });
    return loud_part(heard).size() > 8000 && last - heard.rbegin() > 1600;
  });
  return loud_part(heard);
}

// The tone as it was played: one second at 16 kHz, 440 Hz, the RMS of a sine of amplitude 0.5
// (stereo mixed to mono keeps it). A wrong format, rate or channel count shows in one of them.
inline void expect_the_tone(const std::vector<float>& tone) {
  EXPECT_NEAR(static_cast<double>(tone.size()), 16000, 800);
  EXPECT_NEAR(frequency(tone), 440, 5);
  EXPECT_NEAR(rms(tone.data(), tone.size()), 0.5 / std::sqrt(2.0), 0.02);
}

}  // namespace corvale::testing
