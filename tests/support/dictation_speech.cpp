#include "support/dictation_speech.h"

#include <algorithm>
#include <cmath>

#include "audio_toolkit/audio/resampler.h"
#include "support/wav.h"

namespace corvale::testing {
namespace {

namespace fs = std::filesystem;
using audio_toolkit::audio::FftResampler;

constexpr int kRate = 16000;
constexpr size_t kLeadIn = 4800;   // 0.3 s of silence before the speech
constexpr size_t kSpeech = 19200;  // 1.2 s: too short for a window to close before it ends
constexpr float kSpeechPeak = 0.3f;
constexpr size_t kMarkerSpacing = 1600;

Result<std::vector<float>> resample(const std::vector<float>& in, uint32_t from, uint32_t to, size_t block) {
  auto r = FftResampler::create(from, to);
  if (!r) return std::unexpected(r.error());
  std::vector<float> out;
  for (size_t at = 0; at < in.size(); at += block) {
    const size_t n = std::min(block, in.size() - at);
    auto part = (*r)->process(std::span(in).subspan(at, n));
    if (!part) return std::unexpected(part.error());
    out.insert(out.end(), part->begin(), part->end());
  }
  auto rest = (*r)->finish({});
  if (!rest) return std::unexpected(rest.error());
  out.insert(out.end(), rest->begin(), rest->end());
  return out;
}

// The speech at the device's rate (48 kHz mono) with its markers, checked as the recorder hears it.
Result<std::vector<float>> device_speech(const std::vector<int>& spelled) {
  const Wav source = read_wav(fs::path(CORVALE_FIXTURES_DIR) / "speech_16k.wav");
  if (source.rate != kRate || source.channels != 1 || source.samples.size() < kSpeech)
    return fail("unexpected speech fixture");
  float peak = 0.f;
  for (size_t i = 0; i < kSpeech; ++i) peak = std::max(peak, std::fabs(source.samples[i]));
  if (peak <= 0.f) return fail("silent speech fixture");

  std::vector<float> mono(kLeadIn + kSpeech + kRate, 0.f);
  for (size_t i = 0; i < kSpeech; ++i) mono[kLeadIn + i] = source.samples[i] * (kSpeechPeak / peak);
  auto device = resample(mono, kRate, 48000, 480);
  if (!device) return std::unexpected(device.error());

  // Each marker is one 48 kHz pulse, placed where the recorder's 16 kHz grid meets it in a single
  // sample (the resamplers delay by a fraction of a sample), scaled so that sample lands in the
  // middle of its code.
  for (size_t i = 0; i < spelled.size(); ++i) {
    const size_t at = kLeadIn + 4000 + i * kMarkerSpacing;
    double best_ratio = 0, best_peak = 0;
    size_t best_pos = 0;
    for (int offset = -3; offset <= 3; ++offset) {
      std::vector<float> pulse(device->size(), 0.f);
      const size_t pos = 3 * at + offset;
      pulse[pos] = 1.f;
      auto heard = resample(pulse, 48000, kRate, 480);
      if (!heard) return std::unexpected(heard.error());
      std::vector<float> mags;
      for (float v : *heard) mags.push_back(std::fabs(v));
      std::ranges::sort(mags, std::greater<>());
      if (mags[0] / std::max(mags[1], 1e-6f) > best_ratio) {
        best_ratio = mags[0] / std::max(mags[1], 1e-6f);
        best_peak = mags[0];
        best_pos = pos;
      }
    }
    (*device)[best_pos] += static_cast<float>((spelled[i] + 0.5) / best_peak);
  }
  return device;
}

// What the recorder hands the sessions: the two channels averaged, then back to 16 kHz.
Result<> check_heard(const std::vector<float>& device, const std::vector<int>& spelled) {
  auto heard = resample(device, 48000, kRate, 480);
  if (!heard) return std::unexpected(heard.error());
  std::vector<int> codes;
  std::string seen;
  for (size_t i = 0; i < heard->size(); ++i)
    if (const int code = static_cast<int>((*heard)[i]); code != 0) {
      codes.push_back(code);
      if (seen.size() < 400) seen += fmt::format(" {}@{}={:.2f}", code, i, (*heard)[i]);
    }
  if (codes != spelled) return fail("the markers do not survive the recorder's resampling:{}", seen);
  return {};
}

Result<fs::path> write_stereo(const fs::path& path, const std::vector<float>& device) {
  std::vector<float> stereo;
  stereo.reserve(device.size() * 2);
  for (float s : device) {
    stereo.push_back(s);
    stereo.push_back(s);
  }
  if (!write_wav(path, stereo, 48000, 2, SF_FORMAT_FLOAT)) return fail("cannot write {}", path.string());
  return path;
}

}  // namespace

Result<fs::path> write_dictation_speech(const fs::path& path, const std::vector<int>& spelled) {
  auto device = device_speech(spelled);
  if (!device) return std::unexpected(device.error());
  if (auto heard = check_heard(*device, spelled); !heard) return std::unexpected(heard.error());
  return write_stereo(path, *device);
}

Result<fs::path> write_visit_speech(const fs::path& path, const std::vector<int>& spelled, size_t windows,
                                    std::chrono::milliseconds each) {
  auto one = device_speech(spelled);
  if (!one) return std::unexpected(one.error());
  // Whole device blocks of 10 ms, so that every repeat meets the recorder's grids as the first does.
  one->resize(std::max(one->size(), static_cast<size_t>(each.count() / 10) * 480));
  std::vector<float> device;
  device.reserve(one->size() * windows);
  std::vector<int> all;
  for (size_t i = 0; i < windows; ++i) {
    device.insert(device.end(), one->begin(), one->end());
    all.insert(all.end(), spelled.begin(), spelled.end());
  }
  if (auto heard = check_heard(device, all); !heard) return std::unexpected(heard.error());
  return write_stereo(path, device);
}

Result<std::string> install_parakeet_fixture(const fs::path& models_dir) {
  const fs::path folder = models_dir / "parakeet-tdt-0.6b-v3-int8";
  std::error_code ec;
  fs::create_directories(folder, ec);
  for (const auto* f : {"nemo128.onnx", "encoder-model.onnx", "decoder_joint-model.onnx", "vocab.txt"}) {
    fs::copy_file(fs::path(CORVALE_FIXTURES_DIR) / "parakeet" / f, folder / f, fs::copy_options::overwrite_existing,
                  ec);
    if (ec) return fail("cannot copy {}: {}", f, ec.message());
  }
  return std::string("parakeet-tdt-0.6b-v3");
}

}  // namespace corvale::testing
