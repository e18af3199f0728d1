// The raw sample file both the recorder's chunks and the chunked transcription's windows use.
#include "audio_toolkit/audio/sample_file.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace corvale::audio_toolkit::audio::sample_file {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string; binary mode keeps every byte as stored.
std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SampleFile, LittleEndianFloatsOwnerOnlyAndAppendedAfterWhatIsThere) {
  corvale::testing::TempDir tmp;
  const fs::path path = tmp.path() / "chunk.raw";
  ASSERT_TRUE(write(path, std::vector<float>{1.0f, -0.5f}));
  // The length of 8 is needed because the literal holds zero bytes and would otherwise be empty.
  // 1.0f is 0x3f800000 and -0.5f is 0xbf000000, lowest byte first.
  EXPECT_EQ(bytes_of(path), std::string("\x00\x00\x80\x3f\x00\x00\x00\xbf", 8));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
  // clear too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  std::vector<float> out{9.0f};
  auto read = append(path, out);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->samples, 2u);
  EXPECT_FALSE(read->cut_short);
  EXPECT_EQ(out, (std::vector<float>{9.0f, 1.0f, -0.5f}));

  // Larger than the reader's first guess of room, and a rewrite replaces the file.
  std::vector<float> many(100'000);
  // No two values are equal, so a lost, repeated or shifted block would show in the comparison.
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<float>(i) / 1e5f;
  ASSERT_TRUE(write(path, many));
  std::vector<float> back;
  ASSERT_TRUE(append(path, back));
  EXPECT_EQ(back, many);
}

TEST(SampleFile, AFileEndingInsideASampleIsFlaggedAndItsWholeSamplesKept) {
  corvale::testing::TempDir tmp;
  const fs::path path = tmp.path() / "cut.raw";
  // Six bytes are one float and half of the next. The temporary stream closes at the end of this
  // statement, before append reads the file.
  std::ofstream(path, std::ios::binary) << std::string("\x00\x00\x80\x3f\x00\x00", 6);
  std::vector<float> out;
  auto read = append(path, out);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->cut_short);
  EXPECT_EQ(out, (std::vector<float>{1.0f}));
}

TEST(SampleFile, NeverThroughAPlantedLink) {
  corvale::testing::TempDir tmp;
  const fs::path target = tmp.path() / "elsewhere";
  std::ofstream(target) << "keep";
  const fs::path path = tmp.path() / "chunk.raw";
  fs::create_symlink(target, path);

  std::vector<float> out{2.0f};
  auto read = append(path, out);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message.find(path.string()), std::string::npos) << read.error().message;
  EXPECT_EQ(out, std::vector<float>{2.0f});  // untouched on failure

  // Writing must put a regular file in the link's place, not follow it: the target keeps its text
  // and the new file holds one float, 4 bytes.
  ASSERT_TRUE(write(path, std::vector<float>{1.0f}));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(bytes_of(target), "keep");
  EXPECT_EQ(fs::file_size(path), 4u);
}

TEST(SampleFile, FailuresNameThePath) {
  corvale::testing::TempDir tmp;
  // The parent directory is missing as well; with only the file absent, write could create it and
  // would not fail.
  const fs::path missing = tmp.path() / "no" / "such.raw";
  auto written = write(missing, std::vector<float>{1.0f});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, missing.string() + ": No such file or directory");
  std::vector<float> out;
  auto read = append(missing, out);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, missing.string() + ": No such file or directory");
}

}  // namespace
}  // namespace corvale::audio_toolkit::audio::sample_file
