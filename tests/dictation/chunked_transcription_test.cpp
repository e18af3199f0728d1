// Chunked sessions end to end on a scripted engine and a scripted voice-activity model (a frame's
// speech probability is its largest sample): windows on disk, jobs, the merged transcript with its
// gaps, mixed audio, the backlog and out-of-sync pauses, stale jobs, the timer, and the exit.
#include "dictation/chunked_transcription.h"
#include "setup.h"

#include <sys/stat.h>

#include <condition_variable>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/app.h"
#include "engines/model.h"
#include "dictation/streaming.h"
#include "settings/settings_store.h"
#include "shell/app_lifecycle/events.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "util/fs.h"

namespace corvale::chunked_transcription {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using transcription::EngineKind;
using transcription::EngineRequest;
using transcription::SpeechEngine;
using user_session::UserSession;

// The tests build each expected incomplete transcript from this header, then the texts and gap
// marks in sequence order, with a blank line between parts.
constexpr const char* kHeader =
    "Incomplete transcript \u2014 some audio could not be transcribed. Review the gaps below before using this text.";
// Comes last in the expected text, after the windows, and carries no segment number because it
// marks the session as a whole.
constexpr const char* kInterruptionLine =
    "[Audio capture was interrupted. Audio near the interruption may be missing or out of sync.]";

// The engine answers "w0", "w1", ... in call order, or `reply` when set; it waits while the gate is
// closed, so tests can hold the worker inside a job.
struct Script {
  // Guards the fields below. The engine runs on worker threads while the test thread closes the
  // gate and reads the counters.
  std::mutex mu;
  std::condition_variable cv;
  bool gate_open = true;
  int calls = 0;
  // Counts the calls that ended by cancellation with the gate still closed. A call that finds the
  // gate open is not counted, even if its job was cancelled.
  int interrupted = 0;
  std::optional<std::string> reply;

  void close() {
    std::lock_guard l(mu);
    gate_open = false;
  }
  void open() {
    {
      std::lock_guard l(mu);
      gate_open = true;
    }
    // The lock is released first, so a woken engine call can take the mutex at once.
    cv.notify_all();
  }
  // Calls are counted on entry, before the gate is waited on, so this returns while the worker is
  // still held inside call n. After 10 s it gives false, and the test fails instead of hanging.
  bool wait_calls(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return calls >= n; });
  }
};

class ScriptedEngine final : public SpeechEngine {
 public:
  explicit ScriptedEngine(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  EngineKind kind() const override { return EngineKind::Whisper; }
  // A cancelled job's token ends the wait, as a real engine's inference ends early.
  Result<std::string> transcribe(const EngineRequest& r) override {
    std::optional<inference_queue::CancellationToken::Listener> listener;
    // The listener is registered before the lock below is taken and destroyed after it is
    // released, because its callback takes the same mutex.
    if (r.cancel) listener.emplace(r.cancel->on_cancel([s = s_] {
      // Without the lock the notification could fall between the wait's check of its condition and
      // its going to sleep, and would be lost.
      std::lock_guard l(s->mu);
      s->cv.notify_all();
    }));
    std::unique_lock l(s_->mu);
    // The number is kept in a local because the wait below releases the mutex, and another call
    // may raise the counter meanwhile.
    const int call = s_->calls++;
    s_->cv.notify_all();
    s_->cv.wait(l, [&] { return s_->gate_open || (r.cancel && r.cancel->is_cancelled()); });
    // The wait ends with the gate closed only when the job was cancelled.
    if (!s_->gate_open) {
      ++s_->interrupted;
      return fail("interrupted");
    }
    // The number follows engine calls, not window sequences. Previews use numbers up and windows
    // that never reach the engine use none, so window 0 can answer "w2" and window 10 "w9".
    return s_->reply ? *s_->reply : "w" + std::to_string(call);
  }

 private:
  std::shared_ptr<Script> s_;
};

// Records what the manager sends to its surfaces. The callbacks may come from other threads, so
// each change is made under the mutex and followed by a notification.
struct Surfaced {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> errors;
  std::vector<bool> backlog;
  int paused = 0;
  int refreshes = 0;
  std::vector<json> timers;
  std::vector<std::pair<uint32_t, std::string>> finalized;
  std::vector<std::pair<uint32_t, std::string>> provisional;

  template <class F>
  bool wait(F pred) {
    // The predicate runs with the mutex held, so it must read the fields directly and not lock
    // again.
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, pred);
  }
};

struct Fixture {
  explicit Fixture(testing::TestAppOptions options = {}) : t(std::move(options)) {
    auto store = settings::app_store(t.app());
    EXPECT_TRUE(settings::update_settings(**store, [](settings::AppSettings& s) -> Result<> {
      s.selected_model = "small";
      return {};
    }));
    fs::create_directories(t.data_dir() / "models");
    // The scripted loader ignores the path it is given, so the content of this file is never read
    // by the engine.
    std::ofstream(t.data_dir() / "models" / "ggml-small.bin") << "x";
    model::ModelManager::Deps config;
    config.app_data_dir = t.data_dir();
    transcription::TranscriptionManager::Deps deps;
    deps.models = *model::ModelManager::create(config);
    deps.settings = store->get();
    // Each load makes a new engine on the same script, so call numbers and the gate carry over if
    // the model is loaded again.
    deps.load_whisper = [s = script](const fs::path&) -> Result<std::unique_ptr<SpeechEngine>> {
      return std::make_unique<ScriptedEngine>(s);
    };
    deps.clock = &clock;
    transcription_ = *transcription::TranscriptionManager::create(std::move(deps));

    t.app().manage(session);
    // The login has to be committed before a recording begins. The context made here is the one
    // each test passes for its sessions, and its operation id goes with the audio.
    auto ticket = session->begin_auth_transition();
    EXPECT_TRUE(ticket && session->commit_login(*ticket, "user-1"));
    ctx = *session->begin_recording_internal(true);

    ChunkedTranscriptionManager::Deps o{.app = t.app(), .transcription = transcription_};
    // Session time moves only when a test advances this clock, which is why the expected durations
    // and elapsed times are 0.
    o.clock = &clock;
    o.temp_dir = tmp.path();
    o.resource_dir = fs::path(CORVALE_FIXTURES_DIR);
    o.timer_interval = 20ms;
    // Applies a change under the mutex and wakes the waiters after releasing it. The inner lambdas
    // capture by reference, which holds because the change runs before the callback returns.
    auto note = [this](auto change) {
      {
        std::lock_guard l(seen.mu);
        change();
      }
      seen.cv.notify_all();
    };
    o.surfaces.report_recording_error = [this, note](const OperationContext& c, const std::string& m) {
      EXPECT_EQ(c, ctx);
      note([&] { seen.errors.push_back(m); });
    };
    o.surfaces.set_transcription_backlog = [this, note](const OperationContext&, bool on) {
      note([&] { seen.backlog.push_back(on); });
    };
    o.surfaces.show_paused = [this, note] { note([&] { ++seen.paused; }); };
    o.surfaces.refresh_companion = [this, note] { note([&] { ++seen.refreshes; }); };
    o.surfaces.emit_recording_timer = [this, note](const json& p) { note([&] { seen.timers.push_back(p); }); };
    o.surfaces.update_transcript = [this, note](const OperationContext&, uint32_t n, const std::string& text,
                                                bool fin) {
      // The final flag picks the list, so a preview can never be mistaken for the text of a
      // finished window.
      note([&] { (fin ? seen.finalized : seen.provisional).emplace_back(n, text); });
    };
    chunked = ChunkedTranscriptionManager::create(std::move(o));
    t.app().manage(chunked);
    t.app().manage(streaming);
  }
  // A test that ends early at a failed assertion can leave the gate closed. Opening it first lets
  // a held engine call return before the manager shuts down.
  ~Fixture() {
    script->open();
    chunked->shutdown();
  }

  void frames(size_t n, float level, AudioSource source = AudioSource::Microphone, bool mixed = false) {
    for (size_t i = 0; i < n; ++i) {
      // One frame is 480 samples, 30 ms at 16,000 samples a second.
      std::vector<float> frame(480, level);
      auto r = mixed ? chunked->add_mixed_audio(frame, source, ctx.operation_id)
                     : chunked->add_mixed_microphone_audio(frame, ctx.operation_id);
      // Intake also succeeds while capture is paused: the audio is dropped without an error, and
      // tests rely on that when they send frames after a pause.
      ASSERT_TRUE(r) << r.error().message;
    }
  }
  // 20,160 samples of speech closed by 14 silent frames: exactly one window.
  void window() {
    frames(42, 0.5f);
    // 14 frames are 420 ms of silence. A shorter silence, such as 10 frames, leaves the window
    // open.
    frames(14, 0.0f);
  }
  // Each window waiting on disk shows up as two names, its samples and its timing. The prefix
  // keeps out other files a test puts in the directory, and sorting removes the dependence on
  // directory order.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.path()))
      if (e.path().filename().string().starts_with("corvale_transcription_")) names.push_back(e.path().filename());
    std::ranges::sort(names);
    return names;
  }
  std::vector<json> payloads(std::string_view name) {
    std::vector<json> out;
    for (const auto& e : t.events().named(name)) out.push_back(e.payload);
    return out;
  }
  // Samples are stored as bare 4-byte floats with no header, so the file size divided by 4 is the
  // sample count. A file that cannot be read gives an empty vector.
  static std::vector<float> read_raw(const fs::path& p) {
    auto bytes = util::read_file(p).value_or("");
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
  }
  std::string start() {
    auto id = chunked->start_session(ctx);
    EXPECT_TRUE(id) << id.error().message;
    return id.value_or("");
  }

  // Declared before the app: its threads (the pool, the idle watcher) may use them until it ends.
  util::ManualClock clock;
  Surfaced seen;
  OperationContext ctx;
  testing::TempDir tmp;
  testing::TestApp t;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<UserSession> session = std::make_shared<UserSession>();
  std::shared_ptr<transcription::TranscriptionManager> transcription_;
  // Must stay below the app: members are initialised in declaration order, and this initialiser
  // already reads the app's settings store.
  std::shared_ptr<streaming::StreamingTranscriptionManager> streaming =
      streaming::StreamingTranscriptionManager::create({
          .settings = settings::app_store(t.app()).value().get(),  // the app holds the store
          .emit = [this](std::string_view event, const json& payload) { return t.app().emit(event, payload); },
      });
  std::shared_ptr<ChunkedTranscriptionManager> chunked;
};

// Polls for up to about 10 s (2,000 rounds of 5 ms), for state of the manager or the disk that
// notifies no condition variable.
template <class F>
bool eventually(F pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

bool logged(const testing::LogCapture& logs, std::string_view text) {
  for (const auto& [level, line] : logs.records())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

TEST(ChunkedSession, AShortFlushedWindowIsPaddedOnDiskOwnerOnlyAndTranscribed) {
  Fixture f;
  const auto id = f.start();
  EXPECT_EQ(f.payloads("chunked-session-started"),
            (std::vector<json>{{{"sessionId", id}, {"startTime", 0}, {"context", f.ctx.to_json()}}}));
  // A leftover link at the partial name is replaced, never written through.
  const auto paths = chunk_paths(f.tmp.path(), id, 0);
  const auto victim = f.tmp.path() / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, paths.partial);

  // The files are removed once their window is done, so the job is held inside the engine while
  // they are inspected.
  f.script->close();
  f.frames(25, 0.5f);                                   // 12,000 samples of speech
  f.chunked->align_mixed_boundary(f.ctx.operation_id);  // a pause flushes the open window
  ASSERT_TRUE(f.script->wait_calls(1));
  // 80,000 bytes are 20,000 samples: the 12,000 samples of speech are padded with 8,000 zeros. The
  // timing still gives the real length, 12,000 / 16,000 = 0.75 s.
  EXPECT_EQ(fs::file_size(paths.samples), 80000u);
  EXPECT_EQ(util::read_file(paths.timing).value_or(""),
            R"({"start":{"secs":0,"nanos":0},"end":{"secs":0,"nanos":750000000}})");
  EXPECT_FALSE(fs::exists(paths.partial));
  EXPECT_EQ(util::read_file(victim).value_or(""), "keep");
  for (const auto& p : {paths.samples, paths.timing}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  const auto samples = Fixture::read_raw(paths.samples);
  // The last real sample and the first padded one, to catch a boundary that is off by one.
  EXPECT_EQ(samples[11999], 0.5f);
  EXPECT_EQ(samples[12000], 0.0f);
  // A window counts as pending until its job ends, so the running one is included.
  EXPECT_EQ(f.chunked->pending_count(id), 1u);

  f.script->open();
  auto done = f.chunked->finalize_session(f.ctx);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->text, "w0");
  EXPECT_FALSE(done->incomplete);
  EXPECT_EQ(f.files(), std::vector<std::string>{});
  auto chunk = f.payloads("chunk-transcribed");
  ASSERT_EQ(chunk.size(), 1u);
  EXPECT_EQ(chunk[0]["sequence"], 0);
  EXPECT_EQ(chunk[0]["text"], "w0");
  EXPECT_EQ(chunk[0]["totalChunks"], 1);
  EXPECT_TRUE(chunk[0]["transcriptionTime"].is_number_unsigned());
  EXPECT_EQ(chunk[0]["sessionId"], id);
  EXPECT_EQ(f.payloads("chunked-session-complete"), (std::vector<json>{{{"sessionId", id},
                                                                        {"transcript", "w0"},
                                                                        {"chunkCount", 1},
                                                                        {"duration", 0},
                                                                        {"context", f.ctx.to_json()}}}));
  EXPECT_FALSE(f.chunked->finalize_session(f.ctx)) << "the session is gone";
}

TEST(ChunkedSession, WindowsJoinInOrderAndMirrorToTheStreamingSession) {
  Fixture f;
  auto store = settings::app_store(f.t.app());
  ASSERT_TRUE(settings::update_settings(**store, [](settings::AppSettings& s) -> Result<> {
    s.ai_scribe_enabled = false;
    s.streaming_mode_enabled = true;
    return {};
  }));
  // Started with the same context and before any window exists, so it can receive each finished
  // text from sequence 0 on.
  ASSERT_TRUE(f.streaming->start_streaming_session("transcribe", f.ctx));
  f.start();
  for (int i = 0; i < 3; ++i) f.window();
  f.frames(40, 0.0f);  // trailing silence dispatches nothing
  auto done = f.chunked->finalize_session(f.ctx);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->text, "w0 w1 w2");
  EXPECT_EQ(f.payloads("transcript-chunk").size(), 3u);
  EXPECT_EQ(f.seen.finalized, (std::vector<std::pair<uint32_t, std::string>>{{0, "w0"}, {1, "w1"}, {2, "w2"}}));
  // Finished after the chunked session, because that finish waits for the last windows, whose
  // texts are mirrored here.
  auto streamed = f.streaming->finalize_session(f.ctx);
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->transcript, "w0 w1 w2");
  EXPECT_EQ(streamed->expected, 3u);

  // No speech at all: an empty complete transcript.
  f.start();
  f.frames(100, 0.0f);
  auto empty = f.chunked->finalize_session(f.ctx);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, "");
  EXPECT_FALSE(empty->incomplete);
  // The same fixture has already completed one session, so the last event is the one for the
  // silent session.
  EXPECT_EQ(f.payloads("chunked-session-complete").back()["chunkCount"], 0);
}

TEST(ChunkedSession, AWhitespaceWindowIsAMarkedGap) {
  Fixture f;
  f.script->reply = "  \n ";
  const auto id = f.start();
  f.window();
  auto done = f.chunked->finalize_session(f.ctx);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->incomplete);
  // Events count sequences from 0 while the transcript counts segments from 1, so sequence 0 is
  // "segment 1" here.
  EXPECT_EQ(done->text, std::string(kHeader) + "\n\n[Untranscribed audio: segment 1]");
  EXPECT_TRUE(f.payloads("chunk-transcribed").empty());
  EXPECT_EQ(
      f.payloads("transcription-error"),
      (std::vector<json>{
          {{"sessionId", id}, {"failedSequences", {0}}, {"missingSequences", {0}}, {"context", f.ctx.to_json()}}}));
  EXPECT_TRUE(f.payloads("chunked-session-complete").empty());
}

TEST(ChunkedSession, PreviewsShowTheOpenWindowUntilItIsDispatched) {
  Fixture f;
  f.start();
  f.frames(42, 0.5f);  // an open window of speech, no preview before 0.75 s have passed
  // Time alone starts no preview. The check is made as audio arrives, so one more frame has to
  // follow the advance.
  f.clock.advance(1s);
  f.frames(1, 0.5f);
  ASSERT_TRUE(f.seen.wait([&] { return f.seen.provisional.size() == 1; }));
  EXPECT_EQ(f.seen.provisional[0], (std::pair<uint32_t, std::string>{0, "w0"}));

  // A preview still running when its window is dispatched is stopped and delivers nothing (a newer
  // one waiting behind it too): the window's final job does not wait for it.
  f.script->close();
  f.clock.advance(1s);
  f.frames(1, 0.5f);
  // This is call 1, the second preview, now held at the gate. The third preview, asked for below,
  // waits behind it and never reaches the engine.
  ASSERT_TRUE(f.script->wait_calls(2));
  f.clock.advance(1s);
  f.frames(1, 0.5f);
  f.frames(14, 0.0f);
  // Call 2 is the window's final job. It starts with the gate still closed, so only cancelling the
  // held preview can have freed the worker.
  ASSERT_TRUE(f.script->wait_calls(3));
  {
    std::lock_guard l(f.script->mu);
    EXPECT_EQ(f.script->interrupted, 1);
  }
  f.script->open();
  auto done = f.chunked->finalize_session(f.ctx);
  ASSERT_TRUE(done);
  // Calls 0 and 1 went to previews, so the final text of window 0 is "w2".
  EXPECT_EQ(done->text, "w2");
  EXPECT_EQ(f.seen.provisional.size(), 1u);
  EXPECT_EQ(f.seen.finalized, (std::vector<std::pair<uint32_t, std::string>>{{0, "w2"}}));
}

TEST(ChunkedSession, AFlushKeepsOnlyTheRealSamplesOfTheLastPartialFrame) {
  Fixture f;
  const auto id = f.start();
  f.script->close();
  f.frames(34, 0.5f);  // 16,320 samples of speech
  // 100 samples are less than one 480-sample frame, so they are still waiting for the rest of
  // their frame when the flush comes.
  ASSERT_TRUE(f.chunked->add_mixed_microphone_audio(std::vector<float>(100, 0.5f), f.ctx.operation_id));
  f.chunked->align_mixed_boundary(f.ctx.operation_id);
  ASSERT_TRUE(f.script->wait_calls(1));
  // 16,420 samples: long enough to be written unpadded, the 100 samples in, no zero-filled tail.
  const auto paths = chunk_paths(f.tmp.path(), id, 0);
  EXPECT_EQ(fs::file_size(paths.samples), 16420u * 4);
  // 16,420 / 16,000 = 1.02625 s, which is 1 s and 26,250,000 ns.
  EXPECT_EQ(util::read_file(paths.timing).value_or(""),
            R"({"start":{"secs":0,"nanos":0},"end":{"secs":1,"nanos":26250000}})");
  f.script->open();
  ASSERT_TRUE(f.chunked->finalize_session(f.ctx));
}

TEST(ChunkedSession, ASampleFileCutShortOfAWholeSampleIsAGap) {
  // Declared before the fixture so that it is destroyed after it and captures until the manager
  // has shut down.
  testing::LogCapture logs("corvale::dictation::chunked_transcription", spdlog::level::debug);
  Fixture f;
  const auto id = f.start();
  f.script->close();
  f.window();
  // Window 0 has to occupy the worker first. Window 1 then stays queued, and its file can be
  // changed before its job reads it.
  ASSERT_TRUE(f.script->wait_calls(1));
  f.window();
  // One extra byte makes the length no longer a multiple of 4. The whole window is then rejected
  // and not cut back to its whole samples.
  std::ofstream(chunk_paths(f.tmp.path(), id, 1).samples, std::ios::app | std::ios::binary) << 'x';
  f.script->open();
  auto done = f.chunked->finalize_session(f.ctx);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->text, std::string(kHeader) + "\n\nw0\n\n[Untranscribed audio: segment 2]");
  EXPECT_TRUE(logged(logs, "Inference failed for sequence 1: Incomplete persisted audio"));
  EXPECT_EQ(f.payloads("transcription-error")[0]["failedSequences"], json({1}));
}

TEST(ChunkedSession, MixedSourcesAreAveragedClampedAndLeftoversHalvedAtAPause) {
  Fixture f;
  auto id = f.chunked->start_mixed_session(f.ctx);
  ASSERT_TRUE(id);
  f.script->close();
  // Microphone, system and expected mix. (0.8 + 0.6) / 2 = 0.7. The means 1.5 and -1.1 lie outside
  // the range and become 1.0 and -1.0; clamping each source before averaging would give the same
  // values for these rows.
  const std::tuple<float, float, float> rows[] = {{0.8f, 0.6f, 0.7f}, {1.5f, 1.5f, 1.0f}, {-1.2f, -1.0f, -1.0f}};
  for (auto [mic, system, mixed] : rows) {
    f.frames(10, mic, AudioSource::Microphone, true);
    // Each row gives 10 × 480 = 4,800 mixed samples. The negative row counts as silence for the
    // scripted model, but 10 frames are too few to close the window, so all rows land in one file.
    f.frames(10, system, AudioSource::System, true);
  }
  // These 300 samples have no system audio to pair with. The flush mixes them as if with silence,
  // 0.8 / 2 = 0.4, and puts them at 14,400 to 14,699.
  ASSERT_TRUE(f.chunked->add_mixed_audio(std::vector<float>(300, 0.8f), AudioSource::Microphone, f.ctx.operation_id));
  f.chunked->align_mixed_boundary(f.ctx.operation_id);
  ASSERT_TRUE(f.script->wait_calls(1));
  const auto samples = Fixture::read_raw(chunk_paths(f.tmp.path(), *id, 0).samples);
  // 14,400 paired and 300 leftover samples make 14,700, and padding fills the rest up to 20,000.
  ASSERT_EQ(samples.size(), 20000u);
  for (size_t row = 0; row < 3; ++row)
    for (size_t i = row * 4800; i < (row + 1) * 4800; i += 479)
      EXPECT_FLOAT_EQ(samples[i], std::get<2>(rows[row])) << i;
  EXPECT_FLOAT_EQ(samples[14400], 0.4f);
  EXPECT_FLOAT_EQ(samples[14699], 0.4f);
  EXPECT_EQ(samples[14700], 0.0f);
  // Paused: intake is refused until the resume.
  f.frames(50, 0.5f, AudioSource::Microphone, true);
  f.frames(50, 0.5f, AudioSource::System, true);
  // An ordinary pause is no fault, so resuming is allowed, unlike after a loss of sync.
  EXPECT_TRUE(f.chunked->ensure_can_resume(f.ctx.operation_id));
  f.script->open();
  auto done = f.chunked->finalize_session(f.ctx);
  ASSERT_TRUE(done);
  // The 50 frames sent while paused would have added a second text had they been kept.
  EXPECT_EQ(done->text, "w0");
}

TEST(ChunkedSession, OneSourceFiveSecondsAheadPausesAndInterruptsTheVisit) {
  Fixture f;
  auto id = f.chunked->start_mixed_session(f.ctx);
  ASSERT_TRUE(id);
  // The limit is 5 s, or 80,000 samples. 166 frames stay 320 samples below it; the next frame
  // makes 80,160 and crosses it.
  f.frames(166, 0.5f, AudioSource::Microphone, true);  // 79,680 samples wait for the system audio
  EXPECT_TRUE(f.chunked->ensure_can_resume(f.ctx.operation_id));
  f.frames(1, 0.5f, AudioSource::Microphone, true);
  ASSERT_TRUE(f.seen.wait([&] { return !f.seen.errors.empty() && f.seen.paused == 1; }));
  EXPECT_EQ(f.seen.errors, std::vector<std::string>{"Audio sources stopped staying in sync. Recording is paused. "
                                                    "Finish this visit to save an incomplete transcript with marked "
                                                    "gaps."});
  const auto refused = f.chunked->ensure_can_resume(f.ctx.operation_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Audio capture was interrupted. Finish this visit to preserve the transcript, then start a new recording.");
  // The recording's identity is checked as well: an unknown operation id gets its own message, not
  // the one about the interruption.
  const auto other = f.chunked->ensure_can_resume(util::Uuid::new_v4());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "This recording has changed");

  auto done = f.chunked->finalize_session(f.ctx);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->incomplete);
  // The microphone audio left over is kept unchanged at the finish: one window of speech.
  EXPECT_EQ(done->text, std::string(kHeader) + "\n\nw0\n\n" + kInterruptionLine);
  auto error = f.payloads("transcription-error");
  ASSERT_EQ(error.size(), 1u);
  // No window failed and none is missing. The interruption alone makes the transcript incomplete,
  // so an error event with two empty lists is valid.
  EXPECT_EQ(error[0]["failedSequences"], json::array());
  EXPECT_EQ(error[0]["missingSequences"], json::array());
}

TEST(ChunkedSession, BacklogPausesAfterEightQueuedWindowsAndDeferredWindowsReload) {
  testing::LogCapture logs("corvale::dictation::chunked_transcription", spdlog::level::debug);
  Fixture f;
  const auto id = f.start();
  f.script->close();
  f.window();
  // Window 0 must have left the queue before the others arrive; if it still took a place, the
  // queue would fill one window early.
  ASSERT_TRUE(f.script->wait_calls(1));  // window 0 is running
  for (int i = 0; i < 7; ++i) f.window();
  EXPECT_TRUE(f.seen.backlog.empty());
  f.window();  // the eighth queued window fills the queue
  ASSERT_TRUE(f.seen.wait([&] { return f.seen.backlog == std::vector<bool>{true} && f.seen.refreshes == 1; }));
  EXPECT_EQ(f.seen.paused, 1);
  // The fixture registers no recording manager, so the attempt to pause through it is logged,
  // while the surfaces are still told.
  EXPECT_TRUE(logged(logs, "Backlog pause reported: Recording manager is not available"));

  // Refused by the full queue and then not offered: both wait on disk, counted.
  f.window();
  f.window();
  // One running, eight queued and two deferred: 1 + 8 + 2 = 11.
  EXPECT_EQ(f.chunked->pending_count(id), 11u);
  const auto paths9 = chunk_paths(f.tmp.path(), id, 9);
  ASSERT_TRUE(fs::exists(paths9.samples));
  // Window 9 now claims to last from 1 s to 62 s. A deferred window's timing is read back from
  // disk and checked before it is queued, so this one is refused and becomes a failed sequence.
  ASSERT_TRUE(util::write_file_atomic(paths9.timing, R"({"start":{"secs":1,"nanos":0},"end":{"secs":62,"nanos":0}})"));
  const auto catching_up = f.chunked->ensure_can_resume(f.ctx.operation_id);
  ASSERT_FALSE(catching_up);
  EXPECT_EQ(catching_up.error().message,
            "Transcription is still catching up. Wait for processing to finish, then resume.");

  f.script->open();
  // The refused window also stops counting as pending; otherwise the count would never reach 0 and
  // resuming would stay blocked.
  ASSERT_TRUE(eventually([&] { return f.chunked->pending_count(id) == 0; }));
  // Of the 11 windows, sequences 0 to 8 and 10 get a text; sequence 9 never reaches the engine.
  EXPECT_EQ(f.seen.finalized.size(), 10u);
  EXPECT_TRUE(f.chunked->ensure_can_resume(f.ctx.operation_id));
  f.chunked->resume_capture(f.ctx.operation_id);
  EXPECT_TRUE(logged(logs, "Could not recover queued audio descriptor: Invalid deferred audio duration"));

  auto done = f.chunked->finalize_session(f.ctx);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->incomplete);
  std::string expected = kHeader;
  for (int n = 0; n < 9; ++n) expected += "\n\nw" + std::to_string(n);
  // Sequence 9 is "segment 10". Window 10 is the tenth engine call, so its text is "w9".
  expected += "\n\n[Untranscribed audio: segment 10]\n\nw9";
  EXPECT_EQ(done->text, expected);
  auto error = f.payloads("transcription-error");
  ASSERT_EQ(error.size(), 1u);
  EXPECT_EQ(error[0]["failedSequences"], json({9}));
  EXPECT_EQ(error[0]["missingSequences"], json({9}));
  EXPECT_EQ(f.files(), std::vector<std::string>{});
}

TEST(ChunkedSession, SixtySecondsOfQueuedAudioAlsoCallsForABacklogPause) {
  Fixture f;
  f.start();
  f.script->close();
  f.window();
  ASSERT_TRUE(f.script->wait_calls(1));
  // 1,000 × 480 = 480,000 samples, 30 s. No silence is needed: the window is cut at that length.
  f.frames(1000, 0.5f);  // a 30 s window, cut at its end
  EXPECT_TRUE(f.seen.backlog.empty());
  // Only two windows are queued, far fewer than eight, so the pause comes from their length, 2 ×
  // 30 s.
  f.frames(1000, 0.5f);  // and another: exactly 60 s queued
  ASSERT_TRUE(f.seen.wait([&] { return f.seen.backlog.size() == 1; }));
  f.script->open();
  auto done = f.chunked->finalize_session(f.ctx);
  ASSERT_TRUE(done);
  // A backlog pause alone loses nothing. The clock never moved, so no preview took an engine
  // number.
  EXPECT_EQ(done->text, "w0 w1 w2");
}

TEST(ChunkedSession, StaleAndReplacedSessionsDeliverNothing) {
  Fixture f;
  const auto first = f.start();
  f.script->close();
  f.window();
  ASSERT_TRUE(f.script->wait_calls(1));
  f.window();  // queued behind it
  // A new session replaces the old one silently and removes its files.
  const auto second = f.start();
  EXPECT_TRUE(f.payloads("chunked-session-cancelled").empty());
  // The files go at once, although the job of window 0 is still held inside the engine.
  EXPECT_EQ(f.files(), std::vector<std::string>{});
  f.window();
  f.session->cancel_recording();  // the recording is no longer current
  // Opened only after the recording was cancelled, so any result that still comes back belongs to
  // a stale context and must be dropped.
  f.script->open();
  ASSERT_TRUE(eventually([&] { return f.files().empty() && f.chunked->pending_count(second) == 0; }));
  EXPECT_TRUE(f.payloads("chunk-transcribed").empty());
  EXPECT_FALSE(f.chunked->finalize_session(f.ctx)) << "a context no longer current finishes nothing";
  EXPECT_FALSE(f.chunked->session_id());
  EXPECT_EQ(f.files(), std::vector<std::string>{});
  EXPECT_EQ(f.chunked->pending_count(first) + f.chunked->pending_count(second), 0u);
}

TEST(ChunkedSession, CancellingMatchesTheContextAndAnnouncesIt) {
  Fixture f;
  const auto id = f.start();
  f.chunked->capture_failed(OperationContext{"user-1", 1, 99, util::Uuid::new_v4()});
  // The user and the operation id are those of the running session, but the numbers between them
  // are compared too, so this is no match.
  f.chunked->cancel_matching_session(OperationContext{"user-1", 1, 99, f.ctx.operation_id});
  EXPECT_EQ(f.chunked->session_id(), id);
  f.chunked->cancel_matching_session(f.ctx);
  EXPECT_EQ(f.payloads("chunked-session-cancelled"), (std::vector<json>{{{"sessionId", id}}}));
  f.start();
  // With the right context the failure marks the session as interrupted but does not end it; it
  // can still be finished, here without any audio.
  f.chunked->capture_failed(f.ctx);
  auto done = f.chunked->finalize_session(f.ctx);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->text, std::string(kHeader) + "\n\n" + kInterruptionLine);
  f.start();
  // No context at all matches whatever session is running.
  f.chunked->cancel_matching_session(std::nullopt);
  EXPECT_EQ(f.payloads("chunked-session-cancelled").size(), 2u);
}

TEST(ChunkedSession, TheTimerTicksWhileTheSessionRecords) {
  // Minutes are not carried over into hours: 3,725 = 62 × 60 + 5.
  EXPECT_EQ(format_elapsed(3725), "62:05");
  EXPECT_EQ(format_elapsed(75 * 60 + 3), "75:03");
  EXPECT_EQ(format_elapsed(0), "00:00");
  Fixture f;
  const auto id = f.start();
  ASSERT_TRUE(f.seen.wait([&] { return f.seen.timers.size() >= 2; }));
  // Ticks come at the real 20 ms interval, but the elapsed time is taken from the manual clock,
  // which has not moved.
  EXPECT_EQ(f.seen.timers[0], (json{{"elapsed", 0}, {"formatted", "00:00"}, {"sessionId", id}}));
  ASSERT_TRUE(f.chunked->finalize_session(f.ctx));
  // Three intervals let a tick already under way arrive before counting. The five intervals after
  // the count must then add none.
  std::this_thread::sleep_for(60ms);
  const size_t after = [&] {
    std::lock_guard l(f.seen.mu);
    return f.seen.timers.size();
  }();
  std::this_thread::sleep_for(100ms);
  std::lock_guard l(f.seen.mu);
  EXPECT_EQ(f.seen.timers.size(), after) << "the timer ends with its session";
}

// Linux lists one entry for each live thread of the process in this directory.
size_t thread_count() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

TEST(ChunkedSession, ExitDuringASessionLeavesNoFileAndNoThread) {
  // Taken before the fixture exists and compared after it is destroyed, so a thread left behind by
  // the app or the manager shows as a difference.
  const size_t before = thread_count();
  {
    // Only the exit itself: a quit request during a recording would be refused.
    Fixture f(testing::TestAppOptions{.on_run_event = [](host::App& app, host::RunEvent& event) {
      if (event.kind == host::RunEventKind::Exit) setup::end_work(app);
    }});
    const auto id = f.start();
    f.script->close();
    for (int i = 0; i < 10; ++i) f.window();  // one running, eight queued, one deferred
    ASSERT_TRUE(f.script->wait_calls(1));
    // Ten windows with two files each. Deferred windows are on disk just like the queued ones.
    EXPECT_EQ(f.files().size(), 20u);
    // Stopping runs on its own thread, so this one can see the session disappear while the gate is
    // still closed, and then open it.
    std::thread exit([&] { f.t.stop(); });
    ASSERT_TRUE(eventually([&] { return !f.chunked->session_id(); }));
    f.script->open();
    exit.join();
    EXPECT_TRUE(f.chunked->is_shutting_down());
    EXPECT_EQ(f.files(), std::vector<std::string>{});
    EXPECT_EQ(f.payloads("chunked-session-cancelled"), (std::vector<json>{{{"sessionId", id}}}));
    // The fixture still owns the manager after the app has stopped. A late start gets an error and
    // creates no new session.
    auto refused = f.chunked->start_session(f.ctx);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Transcription is shutting down");
  }
  EXPECT_EQ(thread_count(), before);
}

// A quit while the stop task waits for the last windows: the running one is interrupted, the
// queued one is not started, and the stop task gets at once what was transcribed, with the rest
// marked as gaps, to keep as a recovery note.
TEST(ChunkedSession, ExitWhileFinishingAnswersTheTranscriptWithGapsAtOnce) {
  Fixture f(testing::TestAppOptions{.on_run_event = [](host::App& app, host::RunEvent& event) {
    if (event.kind == host::RunEventKind::Exit) setup::end_work(app);
  }});
  f.start();
  f.window();
  // Window 0 must be finished before the gate closes, so that there is a text to keep beside the
  // gaps.
  ASSERT_TRUE(f.seen.wait([&] { return f.seen.finalized.size() == 1; }));
  f.script->close();
  f.window();
  ASSERT_TRUE(f.script->wait_calls(2));  // window 1 is running
  f.window();                            // window 2 waits in the queue
  std::optional<FinalizedTranscript> done;
  std::thread stop_task([&] { done = f.chunked->finalize_session(f.ctx); });
  // The quit has to arrive while the finish is already waiting for windows 1 and 2; before that it
  // would meet an ordinary running session.
  ASSERT_TRUE(eventually([&] { return f.chunked->is_finalizing(); }));
  // The gate stays closed from here on, so only cancellation can end the running job and let the
  // stop task return.
  f.t.stop();
  stop_task.join();
  // Written by the stop task and read only after the join, so it needs no lock.
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->incomplete);
  EXPECT_EQ(done->text, std::string(kHeader) +
                            "\n\nw0\n\n[Untranscribed audio: segment 2]\n\n[Untranscribed audio: segment 3]");
  EXPECT_EQ(f.script->interrupted, 1);
  // Calls for windows 0 and 1 only: window 2 was dropped from the queue without reaching the
  // engine.
  EXPECT_EQ(f.script->calls, 2);
  EXPECT_EQ(f.files(), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvale::chunked_transcription
