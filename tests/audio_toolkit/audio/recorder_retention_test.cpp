// The recorder's pure steps: configuration choice, sample conversion, and speech retention with
// its chunk files.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "audio_toolkit/audio/recorder.h"
#include "support/wav.h"

namespace corvale::audio_toolkit::audio::recorder {
namespace {

namespace fs = std::filesystem;
using device::InputBlock;
using device::SampleFormat;
using device::StreamConfig;
using device::SupportedConfigRange;

TEST(RecorderConfig, NearestToSixteenKilohertzThenCheapestFormat) {
  struct Case {
    const char* name;
    std::vector<SupportedConfigRange> ranges;
    std::optional<StreamConfig> chosen;
  };
  // The expected rate is 16000 clamped into each range: 8000 to 96000 gives 16000, 8000 to 11025
  // gives 11025, and a single-rate range gives its own rate. Distance in rate outranks the format,
  // which only settles ties, so I32 wins at 48000 although it is listed last. U16 and I24 are
  // passed over even at exactly 16000.
  const Case cases[] = {
      {"wide f32 range", {{1, 8000, 96000, SampleFormat::F32}}, StreamConfig{1, 16000, SampleFormat::F32}},
      {"i16 at 16k beats f32 at 48k",
       {{2, 48000, 48000, SampleFormat::F32}, {1, 16000, 16000, SampleFormat::I16}},
       StreamConfig{1, 16000, SampleFormat::I16}},
      {"only 44.1k", {{2, 44100, 44100, SampleFormat::F32}}, StreamConfig{2, 44100, SampleFormat::F32}},
      {"equal scores keep the first",
       {{2, 48000, 48000, SampleFormat::I16}, {1, 48000, 48000, SampleFormat::I16}},
       StreamConfig{2, 48000, SampleFormat::I16}},
      {"format penalty breaks a rate tie",
       {{1, 48000, 48000, SampleFormat::I8}, {1, 48000, 48000, SampleFormat::U8}, {1, 48000, 48000, SampleFormat::I32}},
       StreamConfig{1, 48000, SampleFormat::I32}},
      {"range below 16k clamps up", {{1, 8000, 11025, SampleFormat::F32}}, StreamConfig{1, 11025, SampleFormat::F32}},
      {"unsupported formats are skipped",
       {{1, 16000, 16000, SampleFormat::U16},
        {1, 16000, 16000, SampleFormat::I24},
        {1, 44100, 44100, SampleFormat::U8}},
       StreamConfig{1, 44100, SampleFormat::U8}},
      {"only unsigned 16-bit", {{1, 16000, 16000, SampleFormat::U16}}, std::nullopt},
      {"nothing offered", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_config(c.ranges), c.chosen) << c.name;
}

TEST(RecorderConversion, FormatsAndMixDown) {
  // The same vector goes into each call and is compared whole, so mix_down must replace its
  // contents and not append to them.
  std::vector<float> out;
  const int16_t i16[] = {16384, -16384, 32767, 32767, 5};  // the trailing half group is dropped
  // Two channels make groups of two: (16384 - 16384) / 2 is 0, and 32767 / 32768 is
  // 0.999969482421875. The divisor is 32768, so positive full scale stays just below 1.
  ASSERT_TRUE(mix_down(InputBlock{SampleFormat::I16, i16, 5}, 2, out));
  EXPECT_EQ(out, (std::vector<float>{0.0f, 0.999969482421875f}));

  // Unsigned bytes are centred on 128 before scaling: (0 - 128) / 128 is -1 and (255 - 128) / 128
  // is 127/128.
  const uint8_t u8[] = {0, 128, 255};
  ASSERT_TRUE(mix_down(InputBlock{SampleFormat::U8, u8, 3}, 1, out));
  EXPECT_EQ(out, (std::vector<float>{-1.f, 0.f, 127.f / 128.f}));

  const int8_t i8[] = {-128, 64};
  ASSERT_TRUE(mix_down(InputBlock{SampleFormat::I8, i8, 2}, 1, out));
  EXPECT_EQ(out, (std::vector<float>{-1.f, 0.5f}));

  // INT32_MIN scales to -1 and 1 << 30 to 0.5, so their mean is -0.25. Adding them as 32-bit
  // integers would not overflow here, but two values of the same sign could.
  const int32_t i32[] = {INT32_MIN, 1 << 30, 0, 0};
  ASSERT_TRUE(mix_down(InputBlock{SampleFormat::I32, i32, 4}, 2, out));
  EXPECT_EQ(out, (std::vector<float>{-0.25f, 0.f}));

  const float f32[] = {0.1f, 0.3f, 0.5f, 0.2f, 0.2f, 0.2f};
  ASSERT_TRUE(mix_down(InputBlock{SampleFormat::F32, f32, 6}, 3, out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[0], 0.3f);
  EXPECT_FLOAT_EQ(out[1], 0.2f);

  // U16 is refused here as it is in choose_config, so the two functions agree on which formats can
  // be recorded.
  const uint16_t u16[] = {1, 2};
  EXPECT_FALSE(mix_down(InputBlock{SampleFormat::U16, u16, 2}, 1, out));
}

// ---------------------------------------------------------------- retention

class AlwaysFails : public vad::VoiceActivityDetector {
 public:
  // An error, as opposed to a noise verdict, lets a test check that handle_frame keeps the frame
  // when the detector cannot decide.
  Result<vad::FrameVerdict> push_frame(std::span<const float>) override { return fail("broken"); }
};

class EveryOther : public vad::VoiceActivityDetector {
 public:
  Result<vad::FrameVerdict> push_frame(std::span<const float> f) override {
    // The counter starts at 0 and is read before it is incremented, so frames 0, 2, 4 are noise
    // and frames 1, 3, 5 are speech.
    return (n_++ % 2) ? vad::FrameVerdict::speech(f) : vad::FrameVerdict::noise();
  }
  size_t n_ = 0;
};

std::shared_ptr<SharedDetector> shared(std::unique_ptr<vad::VoiceActivityDetector> d) {
  auto s = std::make_shared<SharedDetector>();
  s->detector = std::move(d);
  return s;
}

// 480 samples are 30 ms at 16 kHz. Filling the frame with its own index lets a test tell from any
// gathered sample which frame it came from; indexes this small are exact in a float.
std::vector<float> numbered_frame(size_t i) { return std::vector<float>(480, static_cast<float>(i)); }

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file-type bits, so the result compares directly with 0700 or 0600.
  return st.st_mode & 0777;
}

std::vector<fs::path> chunk_folders(const fs::path& root) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(root))
    if (e.path().filename().string().starts_with("corvale_chunks_")) out.push_back(e.path());
  return out;
}

TEST(RecorderRetention, OffWithoutCallbackKeepsNothingButStillMakesThePrivateFolder) {
  corvale::testing::TempDir tmp;
  Retention r;
  renew_at_start(r, false, tmp.path());
  auto folders = chunk_folders(tmp.path());
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(mode_of(folders[0]), 0700u);
  EXPECT_EQ(folders[0].filename().string().size(), std::string("corvale_chunks_").size() + 36);
  // 2100 frames are more than the 2000 that fill a chunk, so a spill would show up here if
  // retention were wrongly active.
  for (size_t i = 0; i < 2100; ++i) handle_frame(numbered_frame(i), true, r, nullptr, nullptr);
  EXPECT_TRUE(r.retained.empty());
  EXPECT_TRUE(fs::is_empty(folders[0]));
  // Gathering removes the chunk folder even when no chunk was ever written.
  EXPECT_TRUE(gather_at_stop(r).empty());
  EXPECT_FALSE(fs::exists(folders[0]));
}

TEST(RecorderRetention, SpillsSixtySecondsToAChunkFileAndGathersInOrder) {
  corvale::testing::TempDir tmp;
  Retention r;
  renew_at_start(r, true, tmp.path());
  // 2000 frames of 480 are 960,000 samples, exactly 60 s at 16 kHz. The spill happens on reaching
  // that size, not on passing it, which is why retained is already empty below.
  for (size_t i = 0; i < 2000; ++i) handle_frame(numbered_frame(i), true, r, nullptr, nullptr);
  ASSERT_EQ(r.chunks.chunk_paths.size(), 1u);
  const fs::path chunk = r.chunks.chunk_paths[0];
  EXPECT_EQ(chunk.filename(), "chunk_0000.raw");
  // 960,000 samples of 4 bytes each, with no header.
  EXPECT_EQ(fs::file_size(chunk), 3'840'000u);
  EXPECT_EQ(mode_of(chunk), 0600u);
  EXPECT_TRUE(r.retained.empty());

  // These 500 frames stay in memory, so the gather has to join one file and 240,000 buffered
  // samples: 1,200,000 in all.
  for (size_t i = 2000; i < 2500; ++i) handle_frame(numbered_frame(i), true, r, nullptr, nullptr);
  handle_frame(numbered_frame(9999), false, r, nullptr, nullptr);  // not recording: ignored
  const auto folder = chunk.parent_path();
  auto all = gather_at_stop(r);
  ASSERT_EQ(all.size(), 1'200'000u);
  for (size_t i = 0; i < 2500; ++i) ASSERT_EQ(all[i * 480], static_cast<float>(i)) << i;
  EXPECT_FALSE(fs::exists(chunk));
  EXPECT_FALSE(fs::exists(folder));
}

TEST(RecorderRetention, DetectorDecidesWhatIsKeptAndFailuresKeepEverything) {
  corvale::testing::TempDir tmp;
  {
    Retention r;
    renew_at_start(r, true, tmp.path());
    auto d = shared(std::make_unique<AlwaysFails>());
    // Each failed verdict counts as speech, so all 10 frames of 480 are retained.
    for (size_t i = 0; i < 10; ++i) handle_frame(numbered_frame(i), true, r, d, nullptr);
    EXPECT_EQ(r.retained.size(), 4800u);
    gather_at_stop(r);
  }
  {
    Retention r;
    renew_at_start(r, true, tmp.path());
    auto d = shared(std::make_unique<EveryOther>());
    // Frames 1, 3, 5, 7 and 9 pass, which makes five frames, with the second kept one starting at
    // sample 480.
    for (size_t i = 0; i < 10; ++i) handle_frame(numbered_frame(i), true, r, d, nullptr);
    auto kept = gather_at_stop(r);
    ASSERT_EQ(kept.size(), 5u * 480);
    EXPECT_EQ(kept[0], 1.f);
    EXPECT_EQ(kept[480], 3.f);
  }
}

TEST(RecorderRetention, SpeechCallbackAloneReceivesPartsWithoutRetaining) {
  corvale::testing::TempDir tmp;
  Retention r;
  renew_at_start(r, false, tmp.path());
  std::vector<std::vector<float>> parts;
  auto cb = std::make_shared<const SamplesCallback>([&](std::vector<float> s) { parts.push_back(std::move(s)); });
  auto d = shared(std::make_unique<EveryOther>());
  // The callback gets frames 1, 3 and 5, so the third part is frame 5. Retention is off, yet the
  // detector still runs because a callback is waiting for speech.
  for (size_t i = 0; i < 6; ++i) handle_frame(numbered_frame(i), true, r, d, cb);
  EXPECT_TRUE(r.retained.empty());
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2], numbered_frame(5));
  // Without a detector every frame is speech.
  parts.clear();
  handle_frame(numbered_frame(7), true, r, nullptr, cb);
  EXPECT_EQ(parts, (std::vector<std::vector<float>>{numbered_frame(7)}));
  EXPECT_TRUE(gather_at_stop(r).empty());
}

TEST(RecorderRetention, FailedFolderLosesOnlyTheUnsavedChunk) {
  corvale::testing::TempDir tmp;
  const fs::path not_a_folder = tmp.path() / "file";
  std::ofstream(not_a_folder) << "x";
  Retention r;
  // The root is a regular file, so no folder can be created beneath it. The call reports nothing;
  // the effect appears only when a chunk has to be saved.
  renew_at_start(r, true, not_a_folder);
  for (size_t i = 0; i < 2000; ++i) handle_frame(numbered_frame(i), true, r, nullptr, nullptr);
  EXPECT_TRUE(r.retained.empty());  // the save failed and took its samples with it
  EXPECT_TRUE(r.chunks.chunk_paths.empty());
  for (size_t i = 0; i < 10; ++i) handle_frame(numbered_frame(i), true, r, nullptr, nullptr);
  // Retention carries on after the lost chunk: the 10 later frames are still in memory and come
  // back as 4800 samples.
  EXPECT_EQ(gather_at_stop(r).size(), 4800u);
}

TEST(RecorderRetention, MissingChunkIsSkippedAndNewStartClearsThePrevious) {
  corvale::testing::TempDir tmp;
  Retention r;
  renew_at_start(r, true, tmp.path());
  for (size_t i = 0; i < 4000; ++i) handle_frame(numbered_frame(i), true, r, nullptr, nullptr);
  ASSERT_EQ(r.chunks.chunk_paths.size(), 2u);
  EXPECT_EQ(r.chunks.chunk_paths[1].filename(), "chunk_0001.raw");
  // Chunk 0 holds frames 0 to 1999 and chunk 1 holds 2000 to 3999, so with the first file gone the
  // result must begin at 2000.
  fs::remove(r.chunks.chunk_paths[0]);
  for (size_t i = 0; i < 3; ++i) handle_frame(numbered_frame(i), true, r, nullptr, nullptr);
  auto all = gather_at_stop(r);
  ASSERT_EQ(all.size(), 960'000u + 1440u);
  EXPECT_EQ(all[0], 2000.f);

  renew_at_start(r, true, tmp.path());
  for (size_t i = 0; i < 2000; ++i) handle_frame(numbered_frame(i), true, r, nullptr, nullptr);
  // The path is copied because the next renew_at_start replaces chunk_dir.
  const auto old_folder = *r.chunks.chunk_dir;
  renew_at_start(r, false, tmp.path());  // a Start without Stop
  EXPECT_FALSE(fs::exists(old_folder));
  EXPECT_EQ(chunk_folders(tmp.path()).size(), 1u);
  EXPECT_EQ(r.chunks.chunk_counter, 0u);
  r.chunks.cleanup();
  EXPECT_TRUE(chunk_folders(tmp.path()).empty());
}

TEST(RecorderRetention, TruncatedChunkLosesOnlyItsPartialSample) {
  // Chunks are read straight into one buffer: the next chunk must start right after the last
  // whole sample of a short one, and the buffer must not keep the stray bytes.
  corvale::testing::TempDir tmp;
  Retention r;
  renew_at_start(r, true, tmp.path());
  for (size_t i = 0; i < 4000; ++i) handle_frame(numbered_frame(i), true, r, nullptr, nullptr);
  ASSERT_EQ(r.chunks.chunk_paths.size(), 2u);
  // Cutting 2 bytes splits the last 4-byte float, leaving 959,999 whole samples and 2 stray bytes.
  fs::resize_file(r.chunks.chunk_paths[0], kChunkSamples * 4 - 2);
  for (size_t i = 0; i < 3; ++i) handle_frame(numbered_frame(7), true, r, nullptr, nullptr);
  const auto all = gather_at_stop(r);
  // 959,999 + 960,000 + 1440 samples. The second chunk therefore starts at index 959,999 and ends
  // at 1,919,998, one place earlier than with an intact first file.
  ASSERT_EQ(all.size(), 2 * kChunkSamples - 1 + 1440u);
  EXPECT_EQ(all[kChunkSamples - 2], 1999.f);
  EXPECT_EQ(all[kChunkSamples - 1], 2000.f);
  EXPECT_EQ(all[2 * kChunkSamples - 2], 3999.f);
  EXPECT_EQ(all.back(), 7.f);
}

TEST(RecorderRetention, ChunkNamesGrowPastFourDigits) {
  corvale::testing::TempDir tmp;
  Retention r;
  renew_at_start(r, true, tmp.path());
  // Setting the counter directly avoids writing ten thousand chunks. The number is padded to at
  // least four digits and never cut to four, so names stay distinct.
  r.chunks.chunk_counter = 10000;
  r.retained.assign(kChunkSamples, 0.f);
  save_chunk(r);
  ASSERT_EQ(r.chunks.chunk_paths.size(), 1u);
  EXPECT_EQ(r.chunks.chunk_paths[0].filename(), "chunk_10000.raw");
  EXPECT_EQ(r.chunks.chunk_counter, 10001u);
  r.chunks.cleanup();
}

}  // namespace
}  // namespace corvale::audio_toolkit::audio::recorder
