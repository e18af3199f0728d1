// The whisper.cpp engine on a generated model: it loads, runs with detection and with a fixed
// language, and refuses malformed files with an error instead of letting whisper.cpp abort.
#include "engines/whisper_engine.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/whisper_test_model.h"

namespace corvale::transcription {
namespace {

namespace fs = std::filesystem;

// The model file is generated once and shared by the whole suite. Tests must leave mini.bin alone
// and write damaged variants under other names, as copy_prefix does.
class WhisperEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = std::make_unique<corvale::testing::TempDir>();
    dir_ = temp_->path();
    ASSERT_TRUE(corvale::testing::write_whisper_test_model(dir_ / "mini.bin"));
  }
  static void TearDownTestSuite() { temp_.reset(); }

  static fs::path model() { return dir_ / "mini.bin"; }

  // Writes the first bytes of the model to a new file, where 0 gives an empty one. The buffer
  // starts out as zeros, so asking for more than the model holds would pad the copy instead of
  // failing.
  static fs::path copy_prefix(std::uintmax_t bytes, const std::string& name) {
    std::ifstream in(model(), std::ios::binary);
    std::string data(bytes, '\0');
    in.read(data.data(), static_cast<std::streamsize>(bytes));
    std::ofstream(dir_ / name, std::ios::binary).write(data.data(), static_cast<std::streamsize>(bytes));
    return dir_ / name;
  }

  // A 440 Hz sine at 16000 samples a second, so tone(2.0) gives 32000 samples.
  static std::vector<float> tone(double seconds) {
    std::vector<float> s(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.3f * static_cast<float>(std::sin(i * 2 * M_PI * 440 / 16000));
    return s;
  }

  static inline std::unique_ptr<corvale::testing::TempDir> temp_;
  static inline fs::path dir_;
};

TEST_F(WhisperEngineTest, GeneratedModelPassesTheFileCheck) { EXPECT_TRUE(check_whisper_model_file(model())); }

TEST_F(WhisperEngineTest, TranscribesWithDetectionAndWithAFixedLanguage) {
  auto engine = load_whisper_engine(model());
  ASSERT_TRUE(engine) << engine.error().message;
  EXPECT_EQ((*engine)->kind(), EngineKind::Whisper);
  const auto audio = tone(2.0);
  // Both runs share one engine, so this also shows that an engine can be used again after a
  // finished run.
  for (const char* language : {"auto", "en"}) {
    TranscriptionOptions options{"small", language, {}, false};
    auto text = (*engine)->transcribe({audio, options, true, std::string("hypertension, metoprolol")});
    ASSERT_TRUE(text) << language << ": " << text.error().message;
    // Random weights give gibberish; what matters is that the segments come back trimmed.
    if (!text->empty()) {
      EXPECT_NE(text->front(), ' ');
      EXPECT_NE(text->back(), ' ');
    }
  }
}

TEST_F(WhisperEngineTest, ACancelledTokenAbortsTheInference) {
  auto engine = load_whisper_engine(model());
  ASSERT_TRUE(engine) << engine.error().message;
  const auto audio = tone(2.0);
  TranscriptionOptions options{"small", "en", {}, false};
  inference_queue::CancellationToken token;
  // Cancelled before the call, so the outcome does not depend on how fast inference runs.
  token.cancel();
  auto text = (*engine)->transcribe({audio, options, true, std::nullopt, &token});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "transcription cancelled");
  // An aborted run must not spoil the engine: the same one has to succeed with a token that is not
  // cancelled.
  inference_queue::CancellationToken fresh;
  EXPECT_TRUE((*engine)->transcribe({audio, options, true, std::nullopt, &fresh}));
}

TEST_F(WhisperEngineTest, UnknownLanguageIsAnErrorNotADetection) {
  auto engine = load_whisper_engine(model());
  ASSERT_TRUE(engine);
  TranscriptionOptions options{"small", "xx", {}, false};
  const auto audio = tone(1.0);
  auto text = (*engine)->transcribe({audio, options, false, std::nullopt});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "unknown language 'xx'");
}

// Each length cuts the file in a later section. Magic and header take 4 + 44 = 48 bytes, so 20
// ends in the header; 60 ends just inside the filters, which run up to byte 64376; 200000 falls in
// the vocabulary, and the last two fall among the tensors. Losing a single byte must be enough for
// a refusal.
TEST_F(WhisperEngineTest, MalformedFilesAreRefusedBeforeWhisperSeesThem) {
  const auto size = fs::file_size(model());
  struct Case {
    std::uintmax_t bytes;
    const char* error_start;
  } cases[] = {
      {0, "invalid model file (bad magic)"},
      {20, "invalid model file (truncated header)"},
      {60, "invalid model file (truncated mel filters)"},
      {200000, "invalid model file (truncated vocabulary)"},
      {size / 2, "invalid model file (truncated tensor"},
      {size - 1, "invalid model file (truncated tensor"},
  };
  for (const auto& c : cases) {
    const auto path = copy_prefix(c.bytes, "cut_" + std::to_string(c.bytes) + ".bin");
    auto engine = load_whisper_engine(path);
    ASSERT_FALSE(engine) << c.bytes;
    // A match at position 0 means "starts with", which leaves room for the details that follow in
    // some messages.
    EXPECT_EQ(engine.error().message.rfind(c.error_start, 0), 0u) << c.bytes << ": " << engine.error().message;
  }
  auto missing = load_whisper_engine(dir_ / "absent.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message.rfind("cannot open model file", 0), 0u);
}

TEST_F(WhisperEngineTest, HeaderWithoutTensorsIsRefused) {
  // whisper.cpp itself accepts a file with no tensors as an "empty model for testing" and would
  // then run on uninitialised weights.
  const auto path = copy_prefix(4 + 11 * 4 + 8 + 80 * 201 * 4, "no_tensors.bin");
  {
    // Appending keeps the copied prefix, and the inner block closes the stream, so the bytes are
    // on disk before the engine opens the file.
    std::ofstream out(path, std::ios::binary | std::ios::app);
    const std::int32_t zero = 0;
    // The prefix ends where the vocabulary begins, so this zero is read as its count. The
    // vocabulary is then complete and empty, and the check gets as far as the tensors.
    out.write(reinterpret_cast<const char*>(&zero), sizeof zero);
  }
  auto engine = load_whisper_engine(path);
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().message, "invalid model file (0 of 50 tensors)");
}

}  // namespace
}  // namespace corvale::transcription
