/*
 * Captures microphone audio on a worker thread and hands it back as 16 kHz mono samples. The
 * device callback mixes each block to mono and queues it; run_consumer resamples the queue into
 * frames, passes them through the speech detector and keeps the result in memory and in chunk
 * files. AudioRecorder's methods send the worker commands and wait for its reply with a timeout.
 * The shared flag capture_enabled lets blocks into the queue and is set only after a successful
 * start or resume. open() comes first, and stop() must precede close() if the audio is wanted.
 */
#include "audio_toolkit/audio/recorder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "audio_toolkit/audio/resampler.h"
#include "audio_toolkit/audio/sample_file.h"
#include "audio_toolkit/audio/visualizer.h"
#include "util/log.h"
#include "util/private_temp.h"
#include "util/random.h"

namespace corvale::audio_toolkit::audio {

namespace fs = std::filesystem;
using device::SampleFormat;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("corvale::audio_toolkit::audio::recorder"); }

constexpr uint32_t kTargetRate = 16000;
// Stored by the stream's error callback and read through capture_error(); while it is set,
// resume() refuses.
constexpr const char* kDisconnected =
    "Microphone disconnected. Your visit is paused; finish it to save the captured audio.";

// Ranks the formats mix_down can convert, lower being better. An empty answer means the format
// cannot be used, which worker_main also relies on as its check.
std::optional<uint64_t> format_penalty(SampleFormat f) {
  switch (f) {
    case SampleFormat::F32: return 0;
    case SampleFormat::I16: return 1;
    case SampleFormat::I32: return 2;
    case SampleFormat::U8: return 3;
    case SampleFormat::I8: return 4;
    default: return std::nullopt;
  }
}

template <class T, class Conv>
void mix(std::span<const T> in, uint16_t channels, std::vector<float>& out, Conv conv) {
  // The conversion is a template argument, so it inlines and the stereo loop vectorises.
  if (channels <= 1) {
    // A channel count of 0 is treated as mono, which also keeps the division below from seeing
    // zero.
    out.resize(in.size());
    for (size_t i = 0; i < in.size(); ++i) out[i] = conv(in[i]);
    return;
  }
  const size_t groups = in.size() / channels;  // an incomplete group at the end is dropped
  out.resize(groups);
  if (channels == 2) {
    // Channels are averaged, not summed, so full-scale input on both sides stays within range: 1.0
    // and 0.5 give 0.75.
    for (size_t g = 0; g < groups; ++g) out[g] = (conv(in[2 * g]) + conv(in[2 * g + 1])) / 2.f;
    return;
  }
  for (size_t g = 0; g < groups; ++g) {
    float sum = 0.f;
    for (size_t c = 0; c < channels; ++c) sum += conv(in[g * channels + c]);
    out[g] = sum / static_cast<float>(channels);
  }
}

// The process's private run folder (util/private_temp.h), or nothing when it cannot be made:
// then no chunk folder is made and chunk saves fail as without one.
fs::path default_temp_root() {
  auto dir = util::private_temp::process_dir();
  if (!dir) logger()->warn("No private folder for audio chunks: {}", dir.error().message);
  // The empty path is the signal renew_at_start checks before it makes a folder.
  return dir ? *dir : fs::path();
}

}  // namespace

namespace recorder {

// Scales each format to about -1 to 1 by its negative extreme. For I16, -32768 becomes -1 and
// 16384 becomes 0.5. An unsupported format answers false and leaves out untouched.
bool mix_down(const device::InputBlock& block, uint16_t channels, std::vector<float>& out) {
  switch (block.format) {
    case SampleFormat::F32: mix<float>(block.as<float>(), channels, out, [](float s) { return s; }); return true;
    case SampleFormat::I16:
      mix<int16_t>(block.as<int16_t>(), channels, out, [](int16_t s) { return static_cast<float>(s) / 32768.f; });
      return true;
    case SampleFormat::I32:
      mix<int32_t>(block.as<int32_t>(), channels, out, [](int32_t s) { return static_cast<float>(s) / 2147483648.f; });
      return true;
    case SampleFormat::U8:
      // Unsigned bytes have silence at 128, so it is subtracted first: 0 becomes -1, 128 becomes 0
      // and 255 becomes about 0.992.
      mix<uint8_t>(block.as<uint8_t>(), channels, out,
                   [](uint8_t s) { return (static_cast<float>(s) - 128.f) / 128.f; });
      return true;
    case SampleFormat::I8:
      mix<int8_t>(block.as<int8_t>(), channels, out, [](int8_t s) { return static_cast<float>(s) / 128.f; });
      return true;
    default: return false;
  }
}

// Picks the range that comes closest to 16 kHz, with the format as tie-breaker. The channel count
// plays no part in the score. No usable range, or an empty list, gives an empty answer.
std::optional<device::StreamConfig> choose_config(const std::vector<device::SupportedConfigRange>& ranges) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  std::optional<device::StreamConfig> kept;
  uint64_t kept_score = 0;
  for (const auto& r : ranges) {
    auto penalty = format_penalty(r.format);
    if (!penalty) continue;
    // The inner max keeps the upper bound from falling below the lower one, for which std::clamp
    // is undefined.
    const uint32_t rate = std::clamp(kTargetRate, r.min_sample_rate, std::max(r.min_sample_rate, r.max_sample_rate));
    const uint64_t distance = rate > kTargetRate ? rate - kTargetRate : kTargetRate - rate;
    // Penalties stay below 10, so a single hertz outweighs any format. F32 fixed at 48000 Hz
    // scores 320000, while I16 from 8000 to 48000 Hz clamps to 16000 and scores 1, so I16 wins.
    // The 64-bit type keeps the multiplication from wrapping.
    const uint64_t score = std::min(std::min(distance * 10, kMax) + *penalty, kMax);
    // Strictly less, so the earlier range wins a tie.
    if (!kept || score < kept_score) {
      kept = device::StreamConfig{r.channels, rate, r.format};
      kept_score = score;
    }
  }
  return kept;
}

// The files go first, because fs::remove deletes a folder only when it is empty. Errors are
// ignored. With chunk_dir reset, save_chunk has nowhere to write until renew_at_start makes a new
// folder.
void ChunkState::cleanup() {
  std::error_code ec;
  for (const auto& p : chunk_paths) fs::remove(p, ec);
  if (chunk_dir) fs::remove(*chunk_dir, ec);
  chunk_paths.clear();
  chunk_dir.reset();
}

// Drops whatever an earlier recording left, in memory and on disk, and then makes a folder of its
// own for this one. Without a folder the recording still runs, but only the audio in memory can be
// kept.
void renew_at_start(Retention& r, bool retain, const fs::path& temp_root) {
  r.retain = retain;
  r.retained.clear();
  std::error_code ec;
  for (const auto& p : r.chunks.chunk_paths) fs::remove(p, ec);
  if (r.chunks.chunk_dir) fs::remove(*r.chunks.chunk_dir, ec);  // only an empty folder goes
  r.chunks.chunk_paths.clear();
  r.chunks.chunk_counter = 0;
  r.chunks.chunk_dir.reset();
  if (temp_root.empty()) return;
  const fs::path dir = temp_root / ("corvale_chunks_" + util::uuid_v4());
  // Creates the parent only; the chunk folder itself must be made by the mkdir below. The chmod
  // after it sets the exact mode, since mkdir's is reduced by the process umask.
  fs::create_directories(temp_root, ec);
  // mkdir, not "create if missing": a folder that already exists is someone else's.
  const bool made = ::mkdir(dir.c_str(), 0700) == 0 && ::chmod(dir.c_str(), 0700) == 0;
  if (!made) logger()->debug("Failed to create chunk folder: {}", std::strerror(errno));
  // Set only for a folder made here, so cleanup never removes one that was already there.
  if (made) r.chunks.chunk_dir = dir;
}

// Moves the samples in memory to the next chunk file and records its path. The list of paths, not
// the file names, gives the order in which gather_at_stop reads them back.
void save_chunk(Retention& r) {
  auto& c = r.chunks;
  Result<> saved;
  fs::path path;
  if (!c.chunk_dir) {
    saved = fail("No chunks directory");
  } else {
    // The counter is padded to four digits: 7 gives chunk_0007.raw.
    path = *c.chunk_dir / fmt::format("chunk_{:04}.raw", c.chunk_counter);
    saved = sample_file::write(path, r.retained);
  }
  if (saved) {
    c.chunk_paths.push_back(path);
    logger()->debug("Saved audio chunk {} ({} samples, {:.1f}MB)", c.chunk_counter, r.retained.size(),
                    static_cast<double>(r.retained.size()) * 4 / 1e6);
    // Advances only on success, so the next chunk reuses the number of a failed one.
    ++c.chunk_counter;
  } else {
    logger()->warn("Failed to save audio chunk: {}", saved.error().message);
  }
  // Emptied on either outcome, which bounds the memory in use; the samples of a failed write are
  // not kept.
  r.retained.clear();
}

// Sends one resampled frame through the detector, then to the retained buffer and the speech
// callback. With no detector set, the whole frame counts as speech.
void handle_frame(std::span<const float> frame, bool recording, Retention& r,
                  const std::shared_ptr<SharedDetector>& detector,
                  const std::shared_ptr<const SamplesCallback>& speech_callback) {
  if (!recording) return;
  // With neither retention nor a listener the result would go nowhere, so the detector is not run
  // either.
  if (!r.retain && !speech_callback) return;
  std::vector<float> speech;
  // Starts without a mutex, because detector itself may be null; the lock is taken only when there
  // is one.
  std::unique_lock<std::mutex> held;
  if (detector) held = std::unique_lock(detector->mu);
  if (detector && detector->detector) {
    auto verdict = detector->detector->push_frame(frame);
    std::optional<std::span<const float>> part;
    if (!verdict)
      part = frame;  // a failing detector must not lose audio
    else if (verdict->is_speech())
      part = verdict->samples;
    // part is only a view, so it is copied out while the detector is still locked. Frames judged
    // not to be speech leave it empty and vanish here.
    if (part) {
      if (r.retain) r.retained.insert(r.retained.end(), part->begin(), part->end());
      speech.insert(speech.end(), part->begin(), part->end());
    }
  } else {
    if (r.retain) r.retained.insert(r.retained.end(), frame.begin(), frame.end());
    speech.assign(frame.begin(), frame.end());
  }
  // Released before the file write and the callback, so neither can hold up with_vad().
  if (held) held.unlock();
  if (r.retained.size() >= kChunkSamples) save_chunk(r);
  if (!speech.empty() && speech_callback) (*speech_callback)(std::move(speech));
}

// Joins the recording in time order, the chunk files first and the samples still in memory last,
// then deletes the files and empties the buffer. A second call without new audio returns an empty
// vector.
std::vector<float> gather_at_stop(Retention& r) {
  // One buffer sized up front: the stop of an hour-long recording costs the audio once, not three
  // times over in intermediate copies.
  size_t total = r.retained.size();
  // Four bytes make one sample, so a chunk of 4000000 bytes counts as 1000000. The sizes only
  // guide the reservation; a wrong one costs a reallocation, not data.
  for (const auto& p : r.chunks.chunk_paths) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && st.st_size > 0) total += static_cast<size_t>(st.st_size) / 4;
  }
  std::vector<float> result;
  result.reserve(total + 65536 / 4);
  for (const auto& p : r.chunks.chunk_paths) (void)sample_file::append(p, result);  // an unreadable chunk is skipped
  result.insert(result.end(), r.retained.begin(), r.retained.end());
  logger()->info("Combined {} chunks + final buffer = {} total samples ({:.1f}MB)", r.chunks.chunk_paths.size(),
                 result.size(), static_cast<double>(result.size()) * 4 / 1e6);
  // Must follow the appends above, since it deletes the files they read.
  r.chunks.cleanup();
  r.retained.clear();
  return result;
}

// The worker's loop. It alone owns the retention state and the resampler, so these need no lock;
// only the detector is shared. Callbacks run on this thread and must not wait for a recorder
// command, which could not be answered until they return.
void run_consumer(Consumer& c) {
  Retention ret;
  // Frames last 30 ms, which is 480 samples at 16 kHz.
  auto make_resampler = [&] {
    return FrameResampler::create(c.sample_rate, kTargetRate, std::chrono::milliseconds(30));
  };
  auto resampler = make_resampler();
  if (!resampler) {
    logger()->error("Failed to create resampler for {} Hz: {}", c.sample_rate, resampler.error().message);
    return;
  }
  AudioVisualiser visualiser(c.sample_rate, 512, kBands, 80.f, 4000.f);
  bool recording = false;
  bool stopping = false;  // the retention step treats the recording as running while Stop drains

  // Reads recording and stopping at the time of each call. A flush meant to be kept must therefore
  // run while one of them is still true. The frame callback gets the frame before the detector
  // sees it.
  const FrameResampler::Sink sink = [&](std::span<const float> frame) {
    if (c.callbacks.frame) (*c.callbacks.frame)(std::vector<float>(frame.begin(), frame.end()));
    handle_frame(frame, recording || stopping, ret, c.detector, c.callbacks.speech);
  };
  // Clears what the level display and the detector remember, so a new stretch of audio is not
  // judged by the one before it.
  auto reset_analysis = [&] {
    visualiser.reset();
    if (!c.detector) return;
    std::lock_guard l(c.detector->mu);
    if (c.detector->detector) c.detector->detector->reset();
  };
  // Empties the queue without waiting. With keep false the blocks are thrown away.
  auto drain = [&](bool keep) {
    std::vector<float> block;
    while (c.samples->try_recv(block) == util::RecvStatus::Ok)
      if (keep) resampler->push_samples(block, sink);
  };

  while (true) {
    std::vector<float> block;
    // The timeout bounds how long a command can wait when no audio arrives; an empty block sent by
    // wake_worker ends the wait early.
    auto st = c.samples->recv_timeout(std::chrono::milliseconds(10), block);
    if (st == util::RecvStatus::Disconnected) {
      ret.chunks.cleanup();
      return;
    }
    // Blocks that arrive outside a recording are dropped, and the empty wake-up block carries no
    // audio.
    if (st == util::RecvStatus::Ok && recording && !block.empty()) {
      if (auto levels = visualiser.feed(block); levels && c.callbacks.level) (*c.callbacks.level)(std::move(*levels));
      resampler->push_samples(block, sink);
    }

    recorder::Cmd cmd;
    while (c.commands->try_recv(cmd) == util::RecvStatus::Ok) {
      if (auto* start = std::get_if<StartCmd>(&cmd)) {
        renew_at_start(ret, start->retain, c.temp_root ? *c.temp_root : default_temp_root());
        auto outcome = c.stream->start_capture();
        recording = outcome.has_value();
        // The flag stays off until the caller has the reply and start_with_retention sets it, so
        // blocks are not queued while the analysis is being reset.
        c.capture_enabled->store(false);
        reset_analysis();
        logger()->info("Recording started with rolling chunk storage");
        // The send fails when the caller has given up waiting, for example after its timeout. The
        // stream is then suspended again, so no recording runs that nobody knows about.
        if (!start->reply.send(std::move(outcome))) {
          recording = false;
          (void)c.stream->suspend_capture();  // nobody waits for this start any more; blocks are not kept
        }
      } else if (auto* pause = std::get_if<PauseCmd>(&cmd)) {
        auto outcome = c.stream->suspend_capture();
        // The stream is suspended first, then the queued blocks and the resampler's last partial
        // frame are kept. recording must stay true until both are done, or handle_frame would
        // discard them.
        drain(true);
        if (recording) resampler->flush(sink);
        recording = false;
        // Sends silence to the level display, as no more blocks will arrive to lower it.
        if (c.callbacks.level) (*c.callbacks.level)(std::vector<float>(kBands, 0.f));
        pause->reply.send(std::move(outcome));
      } else if (auto* resume = std::get_if<ResumeCmd>(&cmd)) {
        // Blocks left over from the pause do not belong to the recording. The fresh resampler
        // keeps samples from before the gap from blending into those after it; if it cannot be
        // made, the old one goes on.
        drain(false);
        auto fresh = make_resampler();
        if (fresh) resampler = std::move(fresh);
        reset_analysis();
        auto outcome = c.stream->start_capture();
        recording = outcome.has_value();
        c.capture_enabled->store(false);
        if (!resume->reply.send(std::move(outcome))) {
          recording = false;
          (void)c.stream->suspend_capture();  // as for a start nobody waits for
        }
      } else if (auto* stop = std::get_if<StopCmd>(&cmd)) {
        c.capture_enabled->store(false);
        // With capture disabled a stream that fails to suspend delivers nothing more.
        (void)c.stream->suspend_capture();
        // After a pause the queue has already been drained, so only a running recording has a tail
        // to collect.
        const bool was_recording = recording;
        recording = false;
        if (was_recording) {
          stopping = true;
          drain(true);
          resampler->flush(sink);
          stopping = false;
        }
        // Replies also when paused or never started; the result is then what was retained so far,
        // possibly nothing.
        stop->reply.send(gather_at_stop(ret));
      } else if (std::holds_alternative<ShutdownCmd>(cmd)) {
        // Shutdown discards the recording: the chunk files are deleted and no samples are
        // returned.
        ret.chunks.cleanup();
        return;
      }
    }
  }
}

}  // namespace recorder

// ---------------------------------------------------------------- the handle

namespace {

// Everything the thread needs, moved into it, so the worker never reaches back into the
// AudioRecorder.
struct WorkerArgs {
  device::DevicePtr device;
  device::StreamConfig config;
  util::Sender<std::vector<float>> sample_tx;
  util::Receiver<std::vector<float>> sample_rx;
  util::Receiver<recorder::Cmd> cmd_rx;
  std::shared_ptr<std::atomic<bool>> capture_enabled;
  std::function<void(std::string)> store_error;
  std::shared_ptr<SharedDetector> detector;
  recorder::Callbacks callbacks;
};

// Builds the stream, runs the consumer on it and closes it, all on the worker thread. If it
// returns early, its command receiver goes with it, and callers get an error in place of a reply.
void worker_main(WorkerArgs a) {
  auto name = a.device->name();
  logger()->debug("Using device: {}\nSample rate: {}\nChannels: {}\nFormat: {}", name ? *name : "Unknown",
                  a.config.sample_rate, a.config.channels, device::to_string(a.config.format));
  if (!format_penalty(a.config.format)) {
    logger()->error("Unsupported input sample format: {}", device::to_string(a.config.format));
    return;
  }
  const uint16_t channels = a.config.channels;
  // Called with each device block. The flag is tested first, so a block is not even converted
  // while capture is off. scratch lives in the closure to reuse its storage from block to block.
  device::InputCallback on_block = [tx = std::move(a.sample_tx), enabled = a.capture_enabled, channels,
                                    scratch = std::vector<float>()](const device::InputBlock& b) mutable {
    if (!enabled->load()) return false;
    if (!recorder::mix_down(b, channels, scratch)) return false;
    if (!tx.send(scratch)) logger()->error("Failed to send samples");
    return true;
  };
  // Closes the gate and leaves the message for capture_error(). The worker keeps running, so
  // stop() can still collect what was captured.
  device::ErrorCallback on_error = [enabled = a.capture_enabled, store = a.store_error](const std::string& e) {
    enabled->store(false);
    store(kDisconnected);
    logger()->error("Stream error: {}", e);
  };
  auto stream = a.device->build_input_stream(a.config, std::move(on_block), std::move(on_error));
  if (!stream) {
    logger()->error("Failed to build input stream: {}", stream.error().message);
    return;
  }
  // capture refers to the stream object, so the stream must outlive the consumer and is reset only
  // after run_consumer returns.
  StreamCapture capture(**stream);
  recorder::Consumer c{
      .sample_rate = a.config.sample_rate,
      .stream = &capture,
      .samples = &a.sample_rx,
      .commands = &a.cmd_rx,
      .capture_enabled = a.capture_enabled,
      .detector = a.detector,
      .callbacks = a.callbacks,
      .temp_root = std::nullopt,
  };
  recorder::run_consumer(c);
  stream->reset();
}

}  // namespace

AudioRecorder::AudioRecorder() = default;
AudioRecorder::~AudioRecorder() { (void)close(); }  // nobody is left to tell

// The worker shares this same holder, so a new detector takes effect even while it runs. The lock
// waits for a frame in progress.
AudioRecorder& AudioRecorder::with_vad(std::unique_ptr<vad::VoiceActivityDetector> detector) {
  std::lock_guard l(detector_->mu);
  detector_->detector = std::move(detector);
  return *this;
}
// Callbacks are copied into the worker's arguments by open(), so one set later applies from the
// next open().
AudioRecorder& AudioRecorder::with_level_callback(SamplesCallback cb) {
  callbacks_.level = std::make_shared<const SamplesCallback>(std::move(cb));
  return *this;
}
AudioRecorder& AudioRecorder::with_frame_callback(SamplesCallback cb) {
  callbacks_.frame = std::make_shared<const SamplesCallback>(std::move(cb));
  return *this;
}
AudioRecorder& AudioRecorder::with_speech_callback(SamplesCallback cb) {
  callbacks_.speech = std::make_shared<const SamplesCallback>(std::move(cb));
  return *this;
}
// Consulted only when open() is called without a device.
AudioRecorder& AudioRecorder::with_host(std::shared_ptr<device::Host> host) {
  host_ = std::move(host);
  return *this;
}
AudioRecorder& AudioRecorder::with_timeouts(std::chrono::milliseconds command, std::chrono::milliseconds stop) {
  command_timeout_ = command;
  stop_timeout_ = stop;
  return *this;
}

// Opening twice succeeds and leaves the first device in use. The members are filled in only after
// the thread has started, so a failed open leaves the recorder closed.
Result<> AudioRecorder::open(device::DevicePtr dev) {
  std::lock_guard l(mu_);
  if (worker_) return {};
  auto [cmd_tx, cmd_rx] = util::make_channel<recorder::Cmd>();
  auto [sample_tx, sample_rx] = util::make_channel<std::vector<float>>();
  if (!dev) {
    auto host = host_ ? host_ : device::default_host();
    dev = host->default_input_device();
  }
  if (!dev) return fail("No input device found");
  auto ranges = dev->supported_input_configs();
  if (!ranges) return std::unexpected(ranges.error());
  auto config = recorder::choose_config(*ranges);
  if (!config) return fail("Input device has no supported implemented sample format");
  {
    std::lock_guard el(capture_error_->mu);
    // An error from an earlier session would otherwise block resume() in this one.
    capture_error_->error.reset();
  }
  // Copied before sample_tx is moved away: the handle needs its own sender to wake the worker.
  util::Sender<std::vector<float>> wake_tx = sample_tx;
  WorkerArgs args{
      .device = dev,
      .config = *config,
      .sample_tx = std::move(sample_tx),
      .sample_rx = std::move(sample_rx),
      .cmd_rx = std::move(cmd_rx),
      .capture_enabled = capture_enabled_,
      .store_error =
          [store = capture_error_](std::string e) {
            std::lock_guard sl(store->mu);
            store->error = std::move(e);
          },
      .detector = detector_,
      .callbacks = callbacks_,
  };
  try {
    worker_.emplace([a = std::move(args)]() mutable {
      // An exception leaving a thread's function would end the whole process, so it is logged here
      // instead.
      try {
        worker_main(std::move(a));
      } catch (const std::exception& e) {
        logger()->error("Recorder worker failed: {}", e.what());
      } catch (...) {
        logger()->error("Recorder worker failed");
      }
    });
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }
  device_ = std::move(dev);
  cmd_tx_ = std::move(cmd_tx);
  wake_tx_ = std::move(wake_tx);
  return {};
}

// The worker waits on the sample channel and reads commands after each block (or 10 ms): an
// empty block wakes it at once, so a stop does not wait out the device's next block.
void AudioRecorder::wake_worker() const {
  std::lock_guard l(mu_);
  if (wake_tx_) (void)wake_tx_->send({});
}

// Returns a copy, so the caller can send and wait without holding mu_, and close() is not held up
// meanwhile.
Result<util::Sender<recorder::Cmd>> AudioRecorder::sender() const {
  std::lock_guard l(mu_);
  if (!cmd_tx_) return fail("Microphone is not open");
  return *cmd_tx_;
}

// Each command carries the sending end of a fresh reply channel, so a late answer to one call
// cannot be taken for the answer to the next.
Result<> AudioRecorder::command(std::function<recorder::Cmd(util::Sender<Result<>>)> make) {
  auto tx = sender();
  if (!tx) return std::unexpected(tx.error());
  auto [reply_tx, reply_rx] = util::make_channel<Result<>>();
  if (!tx->send(make(std::move(reply_tx)))) return fail("sending on a closed channel");
  wake_worker();
  Result<> outcome;
  switch (reply_rx.recv_timeout(command_timeout_, outcome)) {
    case util::RecvStatus::Ok: return outcome;
    case util::RecvStatus::Timeout: return fail("timed out waiting on channel");
    // The worker ended, or dropped the command, without answering.
    case util::RecvStatus::Disconnected: break;
  }
  return fail("channel is empty and sending half is closed");
}

Result<> AudioRecorder::start_with_retention(bool retain) {
  auto r = command([retain](util::Sender<Result<>> reply) { return recorder::StartCmd{retain, std::move(reply)}; });
  // Set only after the reply, because the worker clears the flag just before it answers; set
  // earlier, it would be lost.
  if (r) capture_enabled_->store(true);
  return r;
}

Result<> AudioRecorder::pause() {
  // Cleared before the command is sent, so the queue stops growing and the worker's drain has an
  // end.
  capture_enabled_->store(false);
  return command([](util::Sender<Result<>> reply) { return recorder::PauseCmd{std::move(reply)}; });
}

Result<> AudioRecorder::resume() {
  if (capture_error())
    return fail(
        "The microphone disconnected. Finish this visit to save the captured audio, then check your microphone.");
  auto r = command([](util::Sender<Result<>> reply) { return recorder::ResumeCmd{std::move(reply)}; });
  if (r) capture_enabled_->store(true);
  return r;
}

// Has its own timeout, since the reply comes only after the chunk files have been read back.
Result<std::vector<float>> AudioRecorder::stop() {
  auto tx = sender();
  if (!tx) return std::unexpected(tx.error());
  auto [reply_tx, reply_rx] = util::make_channel<std::vector<float>>();
  if (!tx->send(recorder::StopCmd{std::move(reply_tx)})) return fail("sending on a closed channel");
  wake_worker();
  std::vector<float> samples;
  switch (reply_rx.recv_timeout(stop_timeout_, samples)) {
    case util::RecvStatus::Ok: return samples;
    case util::RecvStatus::Timeout: return fail("timed out waiting on channel");
    case util::RecvStatus::Disconnected: break;
  }
  return fail("channel is empty and sending half is closed");
}

// May be called repeatedly; later calls find nothing to do. It must not be called from a callback
// on the worker thread, which would then have to join itself.
Result<> AudioRecorder::close() {
  std::optional<std::thread> worker;
  {
    std::lock_guard l(mu_);
    capture_enabled_->store(false);
    if (cmd_tx_) {
      (void)cmd_tx_->send(recorder::ShutdownCmd{});
      cmd_tx_.reset();
    }
    // Woken, the worker reads the shutdown at once instead of at the end of its 10 ms wait: the
    // stream's closing is on the road from a dictation's stop to its text.
    if (wake_tx_) (void)wake_tx_->send({});
    wake_tx_.reset();
    // Taken out under the lock but joined after its release, so other calls fail at once instead
    // of waiting for the worker to finish.
    worker = std::move(worker_);
    worker_.reset();
    device_.reset();
  }
  if (worker && worker->joinable()) worker->join();
  return {};
}

std::optional<std::string> AudioRecorder::capture_error() const {
  std::lock_guard l(capture_error_->mu);
  return capture_error_->error;
}

}  // namespace corvale::audio_toolkit::audio
