/*
 * Writes a small WAV file and reads it back, then checks that a missing file and a file of plain
 * text are both refused.
 */
#include "util/sound_file.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/wav.h"
#include "util/fs.h"

namespace corvale::sound_file {
namespace {

TEST(SoundFile, ReadsInterleavedFloatsAndRefusesWhatIsNoSound) {
  testing::TempDir dir;
  const auto wav = dir.path() / "two.wav";
  // Six values over two channels make three frames. Each value is exact as a 32-bit float, so the
  // samples can be compared with plain equality.
  ASSERT_TRUE(testing::write_wav(wav, {0.5f, -0.5f, 0.25f, -0.25f, 0.f, 0.f}, 22050, 2, SF_FORMAT_FLOAT));
  auto sound = read_sound_file(wav);
  ASSERT_TRUE(sound) << sound.error().message;
  EXPECT_EQ(sound->rate, 22050u);
  EXPECT_EQ(sound->channels, 2u);
  EXPECT_EQ(sound->samples, (std::vector<float>{0.5f, -0.5f, 0.25f, -0.25f, 0.f, 0.f}));

  EXPECT_FALSE(read_sound_file(dir.path() / "missing.wav"));
  // This file exists and has the .wav ending, so its content alone must bring the refusal.
  ASSERT_TRUE(util::write_file_atomic(dir.path() / "text.wav", "not a sound at all", 0600));
  EXPECT_FALSE(read_sound_file(dir.path() / "text.wav"));
}

}  // namespace
}  // namespace corvale::sound_file
