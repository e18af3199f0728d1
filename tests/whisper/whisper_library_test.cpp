// whisper.cpp is linked and refuses a file that is not a model with an error, not an abort.
#include <whisper.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

namespace {

TEST(WhisperLibrary, RefusesGarbageModelFile) {
  auto path = std::filesystem::temp_directory_path() / "corvale_garbage.bin";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < 4096; ++i) std::fputc((i * 37) & 0xff, f);
  std::fclose(f);
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  whisper_context* ctx = whisper_init_from_file_with_params(path.c_str(), params);
  EXPECT_EQ(ctx, nullptr);
  if (ctx) whisper_free(ctx);
  std::filesystem::remove(path);
}

TEST(WhisperLibrary, ReportsItsSystemInfo) {
  const char* info = whisper_print_system_info();
  ASSERT_NE(info, nullptr);
  EXPECT_NE(std::string(info).find("CPU"), std::string::npos) << info;
}

}  // namespace
