/*
 * Receives blocks from the native tap, converts them to 16 kHz, and passes them either to the
 * sample callback or into a capped buffer, with the meter fed from the same converted block. The
 * capturing flag gates the path: audio_callback drops blocks while it is false, and start_segment
 * and stop switch it. SystemAudioRecorder must be initialized before it can start; it adds its own
 * started flag, which stays set through pause and resume so that the final stop still collects the
 * whole buffer.
 */
#include "audio_toolkit/audio/system_audio.h"

#include "util/log.h"

namespace corvale::audio_toolkit::audio::system_audio {
namespace sc = native::screen_capture;
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("corvale::audio_toolkit::audio::system_audio"); }

constexpr uint64_t kTargetRate = 16000;

}  // namespace

std::vector<float> resample_capture_samples(std::optional<CaptureResampleState>& state, std::span<const float> input,
                                            uint32_t sample_rate) {
  std::vector<float> out;
  if (input.empty() || sample_rate == 0) return out;
  // The state survives between blocks, so interpolation runs across their border. A change of
  // source rate discards it, because both indexes count samples from the start of a stream at one
  // fixed rate.
  if (!state || state->source_rate != sample_rate) state = CaptureResampleState{std::nullopt, 0, 0, sample_rate};
  out.reserve(input.size() * kTargetRate / sample_rate + 2);
  auto& s = *state;
  for (float m : input) {
    const uint64_t i = s.input_index;
    if (i == 0) {
      out.push_back(m);
      s.output_index = 1;
    } else {
      const float p = s.last_sample.value_or(m);
      // Output k lies at input position k * sample_rate / 16000; comparing the products keeps this
      // in whole numbers, so no rounding builds up. At 48000 Hz one output falls on every third
      // input; at 8000 Hz each input after the first yields two, at t = 0.5 and t = 1.
      while (s.output_index * sample_rate <= i * kTargetRate) {
        // t is the output's distance past the previous input, from 0 to 1. At 44100 Hz, output 1
        // lies at 2.756, so it is made when i = 3 with t = (44100 - 32000) / 16000 = 0.756.
        const auto t = static_cast<float>(static_cast<double>(s.output_index * sample_rate - (i - 1) * kTargetRate) /
                                          static_cast<double>(kTargetRate));
        out.push_back(p + t * (m - p));
        ++s.output_index;
      }
    }
    s.last_sample = m;
    s.input_index = i + 1;
  }
  return out;
}

void audio_callback(const float* samples, size_t count, uint32_t sample_rate, void* user_data) {
  auto* ctx = static_cast<CallbackContext*>(user_data);
  if (samples == nullptr || ctx == nullptr) return;
  {
    std::lock_guard l(ctx->capturing->mu);
    if (!ctx->capturing->value) return;
  }
  std::vector<float> converted;
  {
    // Conversion and storing happen under one hold of the three locks, so the resampler state and
    // the buffer advance together. scoped_lock acquires them without risk of deadlock among
    // themselves.
    std::scoped_lock l(ctx->samples->mu, ctx->truncated->mu, ctx->resampler->mu);
    const std::span<const float> in(samples, count);
    // With a sample callback the block is handed over below and the buffer stays empty, so
    // get_samples has nothing to return and the length limit does not apply.
    if (ctx->sample_callback) {
      converted = resample_capture_samples(ctx->resampler->value, in, sample_rate);
    } else if (count > 0 && sample_rate > 0) {
      converted = resample_capture_samples(ctx->resampler->value, in, sample_rate);
      auto& buf = ctx->samples->value;
      // After truncation the block has still been converted above: the meter keeps moving and the
      // resampler state stays continuous, while the buffer no longer grows.
      if (!ctx->truncated->value) {
        // The inner min keeps the unsigned subtraction from wrapping. With 14,399,900 samples
        // stored, room is 100, so a block of 160 adds its first 100 and sets the truncated flag.
        const size_t room = kMaxBufferedSamples - std::min(buf.size(), kMaxBufferedSamples);
        if (converted.size() <= room) {
          buf.insert(buf.end(), converted.begin(), converted.end());
        } else {
          buf.insert(buf.end(), converted.begin(), converted.begin() + static_cast<std::ptrdiff_t>(room));
          ctx->truncated->value = true;
        }
      }
    }
  }
  if (ctx->level_callback) {
    std::optional<std::vector<float>> levels;
    {
      std::lock_guard l(ctx->visualiser->mu);
      levels = ctx->visualiser->value.feed(converted);
    }
    if (levels) (*ctx->level_callback)(std::move(*levels));
  }
  if (ctx->sample_callback) (*ctx->sample_callback)(std::move(converted));
}

ScreenCaptureRecorder::ScreenCaptureRecorder(sc::TapManager* handle, std::unique_ptr<CallbackContext> context)
    : handle_(handle), context_(std::move(context)) {}

ScreenCaptureRecorder::~ScreenCaptureRecorder() {
  (void)stop();  // the samples go with the recorder, so a failed stop has nothing left to spoil
  if (handle_ != nullptr) sc::screen_capture_destroy(handle_);
  handle_ = nullptr;
  context_.reset();
}

// With reset the segment begins a new recording; without it, as on resume, new samples follow
// those already buffered and an earlier truncation stays in force. Calling it while capturing
// changes nothing and succeeds.
Result<> ScreenCaptureRecorder::start_segment(bool reset) {
  {
    std::lock_guard l(context_->capturing->mu);
    if (context_->capturing->value) return {};
  }
  if (reset) {
    std::lock_guard l(context_->samples->mu);
    context_->samples->value.clear();
  }
  {
    std::lock_guard l(context_->resampler->mu);
    // Restarted for every segment: otherwise the first sample after a pause would be interpolated
    // from the last one before it, across a gap in time.
    context_->resampler->value.reset();
  }
  if (reset) {
    std::lock_guard l(context_->truncated->mu);
    context_->truncated->value = false;
  }
  if (handle_ == nullptr) return fail("System audio capture not initialized");
  if (sc::screen_capture_start(handle_) != 0) return fail("Failed to start system audio capture");
  {
    std::lock_guard l(context_->capturing->mu);
    // Set after the native start has succeeded, so a failed start leaves the recorder idle and can
    // be tried again.
    context_->capturing->value = true;
  }
  logger()->info("System audio recording started");
  return {};
}

Result<> ScreenCaptureRecorder::stop() {
  {
    std::lock_guard l(context_->capturing->mu);
    if (!context_->capturing->value) return {};
    // Cleared before the native stop, so blocks that reach audio_callback after this point are
    // dropped. A second call to stop then returns success at once.
    context_->capturing->value = false;
  }
  if (handle_ != nullptr && sc::screen_capture_stop(handle_) != 0)
    return fail("Failed to stop system audio capture cleanly");
  {
    std::lock_guard l(context_->truncated->mu);
    // Capture has stopped by now and the samples are still buffered, but the error tells the
    // caller that they are incomplete. SystemAudioRecorder::stop passes it on in place of the
    // samples.
    if (context_->truncated->value) return fail("System audio buffer limit reached; recording was truncated");
  }
  logger()->info("System audio recording stopped");
  return {};
}

std::vector<float> ScreenCaptureRecorder::get_samples() const {
  std::lock_guard l(context_->samples->mu);
  return context_->samples->value;
}

SystemAudioRecorder::~SystemAudioRecorder() {
  bool started = false;
  {
    std::lock_guard l(started_->mu);
    started = started_->value;
  }
  if (started) (void)stop();  // as above: nothing recorded outlives the recorder
}

Result<> SystemAudioRecorder::initialize() {
  if (!sc::screen_capture_is_available()) return fail("Call audio requires macOS 14.2 or later");
  auto ctx = std::make_unique<CallbackContext>();
  ctx->samples = std::make_shared<Locked<std::vector<float>>>();
  ctx->capturing = std::make_shared<Locked<bool>>();
  ctx->visualiser = std::make_shared<Locked<AudioVisualiser>>(16000u, size_t{512}, size_t{16}, 80.f, 4000.f);
  ctx->resampler = std::make_shared<Locked<std::optional<CaptureResampleState>>>();
  ctx->truncated = std::make_shared<Locked<bool>>();
  // The context takes its own references to the callbacks here, so one set later does not reach
  // this context.
  ctx->level_callback = level_callback_;
  ctx->sample_callback = sample_callback_;
  if (!sc::screen_capture_check_permission()) {
    logger()->warn("System audio capture unavailable on this macOS version");
    return fail("Call audio requires macOS 14.2 or later.");
  }
  auto* handle = sc::screen_capture_create();
  if (handle == nullptr) return fail("Failed to create screen capture handle");
  // The tap is given the context's raw address. Moving the unique_ptr into ScreenCaptureRecorder
  // below leaves that address unchanged; on failure the handle is destroyed while ctx is still
  // alive.
  if (sc::screen_capture_initialize(handle, audio_callback, ctx.get()) != 0) {
    sc::screen_capture_destroy(handle);
    return fail("Failed to initialize system audio capture");
  }
  logger()->info("System audio tap initialized successfully");
  inner_ = std::make_unique<ScreenCaptureRecorder>(handle, std::move(ctx));
  logger()->info("macOS system audio (Core Audio tap) initialized");
  return {};
}

Result<> SystemAudioRecorder::start_at() {
  {
    std::lock_guard l(started_->mu);
    if (started_->value) {
      logger()->debug("System audio recording already started");
      return {};
    }
  }
  if (!inner_) return fail("macOS recorder not initialized");
  if (auto r = inner_->start_segment(true); !r) return r;
  {
    std::lock_guard l(started_->mu);
    started_->value = true;
  }
  logger()->info("macOS system audio recording started");
  return {};
}

Result<std::vector<float>> SystemAudioRecorder::stop() {
  {
    std::lock_guard l(started_->mu);
    if (!started_->value) {
      logger()->debug("System audio recording not started");
      return std::vector<float>{};
    }
    started_->value = false;
  }
  if (!inner_) return std::vector<float>{};
  if (auto r = inner_->stop(); !r) return std::unexpected(r.error());
  auto samples = inner_->get_samples();
  logger()->info("macOS system audio recording stopped, collected {} samples", samples.size());
  return samples;
}

Result<> SystemAudioRecorder::pause() {
  // The started flag is left set, so resume_at continues the same recording, and a stop during the
  // pause finds capture already off and goes on to collect the samples.
  if (!inner_) return {};
  return inner_->stop();
}

Result<> SystemAudioRecorder::resume_at() {
  if (!inner_) return fail("Call audio is unavailable");
  return inner_->start_segment(false);
}

}  // namespace corvale::audio_toolkit::audio::system_audio
