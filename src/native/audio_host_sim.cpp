/*
 * Simulates audio devices in memory: input streams deliver scripted signals, and what output
 * streams produce is kept for reading back. play_on_input leaves a signal with the device, the
 * next play() of an input stream takes it, and the stream's own thread cuts it into blocks of
 * about 10 ms, encodes them and hands them to the callback. Host, device state and stream have a
 * mutex each: the host's is taken before a device's, and a stream's before its device's, never the
 * other way round. Stream callbacks run with none of these held. Failures and delays are planted
 * on a device by name and surface in build, play, pause or on the stream's thread.
 */
#include "native/audio_host_sim.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <numbers>
#include <thread>

#include "util/sound_file.h"

namespace corvale::native {

using device::InputBlock;
using device::SampleFormat;
using device::StreamConfig;
using device::SupportedConfigRange;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- signals

Result<SimSignal> SimSignal::wav(const std::filesystem::path& path) {
  // The whole file is held in memory at its own rate and channels; fitting it to a stream waits
  // until play(), when the stream's layout is known.
  auto sound = sound_file::read_sound_file(path);
  if (!sound) return fail("Failed to read {}: {}", path.string(), sound.error().message);
  return SimSignal::samples(std::move(sound->samples), sound->rate, sound->channels);
}

SimSignal SimSignal::samples(std::vector<float> interleaved, uint32_t rate, uint16_t channels) {
  SimSignal s;
  s.kind = Kind::Clip;
  s.clip = std::move(interleaved);
  s.clip_rate = rate;
  // At least one channel, because convert_clip divides by this count.
  s.clip_channels = std::max<uint16_t>(channels, 1);
  return s;
}

SimSignal SimSignal::sine(float frequency, float amplitude, std::optional<double> seconds) {
  SimSignal s;
  s.kind = Kind::Sine;
  s.frequency = frequency;
  s.amplitude = amplitude;
  s.seconds = seconds;
  return s;
}

SimSignal SimSignal::silence() { return SimSignal{}; }

namespace {

// Channel mapping and linear-interpolation rate change; fidelity is not the point of a simulated
// microphone, only that the stream carries the script's content at the stream's layout.
std::vector<float> convert_clip(const SimSignal& s, uint32_t rate, uint16_t channels) {
  const size_t src_ch = s.clip_channels;
  // Whole frames only: samples left over at the end of an uneven clip are dropped.
  const size_t src_frames = s.clip.size() / src_ch;
  std::vector<float> mapped(src_frames * channels);
  for (size_t i = 0; i < src_frames; ++i) {
    const float* in = &s.clip[i * src_ch];
    float* out = &mapped[i * channels];
    // Several channels become mono by their average, so 0.2 and 0.6 give 0.4. Otherwise the source
    // channels are repeated in turn or cut off: mono goes to both sides of a stereo stream, while
    // four channels into two keep the first two.
    if (channels == 1 && src_ch > 1) {
      float sum = 0.f;
      for (size_t c = 0; c < src_ch; ++c) sum += in[c];
      out[0] = sum / static_cast<float>(src_ch);
    } else {
      for (size_t c = 0; c < channels; ++c) out[c] = in[c % src_ch];
    }
  }
  if (s.clip_rate == rate || src_frames == 0) return mapped;
  // Source frames per output frame. From 48000 to 16000 the step is 3, so 480 frames become 160
  // and output frame 2 is read at source frame 6.
  const double step = static_cast<double>(s.clip_rate) / rate;
  const size_t dst_frames = static_cast<size_t>(std::floor(static_cast<double>(src_frames) / step));
  std::vector<float> out(dst_frames * channels);
  for (size_t i = 0; i < dst_frames; ++i) {
    double at = static_cast<double>(i) * step;
    size_t a = static_cast<size_t>(at);
    // Going up in rate, the last positions lie past the last source frame: 100 frames from 24000
    // to 48000 give 200, and frame 199 reads at 99.5. The clamp makes both neighbours frame 99
    // there, so the read stays inside the clip.
    size_t b = std::min(a + 1, src_frames - 1);
    float t = static_cast<float>(at - static_cast<double>(a));
    for (size_t c = 0; c < channels; ++c)
      out[i * channels + c] = mapped[a * channels + c] * (1.f - t) + mapped[b * channels + c] * t;
  }
  return out;
}

// Packs the samples one after another in the machine's own byte order. Callers name T explicitly
// so that a lambda without captures converts to the function pointer.
template <class T>
void encode(const std::vector<float>& in, std::vector<uint8_t>& bytes, T (*f)(float)) {
  bytes.resize(in.size() * sizeof(T));
  for (size_t i = 0; i < in.size(); ++i) {
    T v = f(in[i]);
    std::memcpy(bytes.data() + i * sizeof(T), &v, sizeof(T));
  }
}

// Scales, shifts and rounds a sample, then clamps before the cast so that the value fits the
// target type. For 16 bits, 0.5 gives 16384 and 1.0 gives 32768, clamped to 32767; for unsigned 8
// bits, 0 gives 128 and 1.0 gives 256, clamped to 255.
long clamp_round(float s, double scale, double offset, double lo, double hi) {
  return static_cast<long>(std::clamp(std::round(static_cast<double>(s) * scale + offset), lo, hi));
}

// Must name the same formats as the switch in encode_block: one accepted here without a case there
// would be delivered as a block with no bytes behind it.
bool format_deliverable(SampleFormat f) {
  return f == SampleFormat::F32 || f == SampleFormat::I16 || f == SampleFormat::I32 || f == SampleFormat::U8 ||
         f == SampleFormat::I8;
}

// The channel count must match exactly, and both ends of the rate range are included. Output
// streams skip the format check because they are built as floats whatever the caller asked for.
bool config_supported(const std::vector<SupportedConfigRange>& ranges, const StreamConfig& c, bool check_format) {
  return std::any_of(ranges.begin(), ranges.end(), [&](const SupportedConfigRange& r) {
    return r.channels == c.channels && c.sample_rate >= r.min_sample_rate && c.sample_rate <= r.max_sample_rate &&
           (!check_format || r.format == c.format);
  });
}

}  // namespace

// ---------------------------------------------------------------- device state and streams

struct StreamCore;

// What the host, its devices and their streams share about one device. The spec is filled in
// before the device is handed out and not changed afterwards, which is why some readers take no
// lock for it; the fields that change later are guarded by mu.
struct SimAudioHost::DeviceState {
  std::mutex mu;
  std::condition_variable cv;
  SimDeviceSpec spec;
  Pace pace = Pace::RealTime;
  bool connected = true;
  // The signal waiting for the next play() of an input stream; a newer one replaces it.
  std::optional<SimSignal> pending;
  bool signal_done = false;
  // build_fail is used up by one build, while the other two stay in force until they are set
  // again.
  std::optional<std::string> build_fail, play_fail, pause_fail;
  std::chrono::milliseconds play_delay{0};
  std::vector<float> played;
  // Weak, so the list does not keep a dropped stream alive; build() clears out the expired
  // entries.
  std::vector<std::weak_ptr<StreamCore>> streams;
};

using DeviceState = SimAudioHost::DeviceState;

// The part of a stream that its thread works on. SimStream owns it and joins the thread before
// letting go, and the device sees it only through a weak pointer.
struct StreamCore {
  std::shared_ptr<DeviceState> dev;
  bool input = true;
  StreamConfig config;
  device::InputCallback in_cb;
  device::OutputCallback out_cb;
  device::ErrorCallback err_cb;
  size_t block_frames = 160;
  Clock::duration block_duration{};

  std::mutex mu;
  std::condition_variable cv;
  // in_callback is true while the thread is out of the lock delivering a block or an error;
  // pause() waits for it to clear. restart_pacing makes the thread count block times from now
  // instead of from before a pause.
  bool playing = false, closed = false, failed = false, in_callback = false, restart_pacing = true;
  std::optional<std::string> pending_error;
  std::thread::id thread_id;
  std::thread thread;

  // The active script, at the stream's layout. None: deliver nothing at all.
  enum class Source { Silence, Clip, Sine, None } source = Source::Silence;
  std::vector<float> clip;
  size_t clip_pos = 0;  // frames
  float frequency = 0.f, amplitude = 0.f;
  uint64_t sine_pos = 0;
  // Empty for a tone without an end.
  std::optional<uint64_t> sine_frames;
  bool then_silence = true;

  // Called under the stream's lock. Replaces whatever was playing and starts the new script from
  // its first frame.
  void install(SimSignal&& s) {
    then_silence = s.then_silence;
    switch (s.kind) {
      case SimSignal::Kind::Clip:
        source = Source::Clip;
        // Taken as it is when it has the stream's layout: a play() answers at once, as a device's
        // does, however long the clip (converting minutes of audio under the stream's lock could
        // outlast a recorder's wait for its start on a busy machine).
        if (s.clip_rate == config.sample_rate && s.clip_channels == config.channels)
          clip = std::move(s.clip);
        else
          clip = convert_clip(s, config.sample_rate, config.channels);
        clip_pos = 0;
        break;
      case SimSignal::Kind::Sine:
        source = Source::Sine;
        frequency = s.frequency;
        amplitude = s.amplitude;
        sine_pos = 0;
        sine_frames.reset();
        // Half a second at 48000 is 24000 frames.
        if (s.seconds) sine_frames = static_cast<uint64_t>(std::llround(*s.seconds * config.sample_rate));
        break;
      case SimSignal::Kind::Silence: source = Source::Silence; break;
    }
  }

  // True only for scripts that can end. Silence and an endless tone are not scripts in this sense,
  // so they keep real-time pacing even at the fast pace.
  bool scripted() const { return source == Source::Clip || (source == Source::Sine && sine_frames); }

  // Fills the next block without moving the position; answers the frames it holds.
  size_t peek(std::vector<float>& out) {
    const size_t ch = config.channels;
    size_t frames = block_frames;
    if (source == Source::None) return 0;
    // The last block is cut short: a clip of 1000 frames in blocks of 480 goes out as 480, 480 and
    // 40.
    if (source == Source::Clip) frames = std::min(frames, clip.size() / ch - clip_pos);
    if (source == Source::Sine && sine_frames) frames = std::min<uint64_t>(frames, *sine_frames - sine_pos);
    out.assign(frames * ch, 0.f);
    if (source == Source::Clip) {
      std::copy_n(clip.begin() + static_cast<std::ptrdiff_t>(clip_pos * ch), frames * ch, out.begin());
    } else if (source == Source::Sine) {
      for (size_t i = 0; i < frames; ++i) {
        // Time is counted from the start of the tone, not of the block, so the wave runs on
        // without a jump between blocks.
        double t = static_cast<double>(sine_pos + i) / config.sample_rate;
        float v = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * t));
        for (size_t c = 0; c < ch; ++c) out[i * ch + c] = v;
      }
    }
    return frames;
  }

  // Moves past a used block; answers true when a script reached its end with it.
  bool commit(size_t frames) {
    bool ended = false;
    if (source == Source::Clip) {
      clip_pos += frames;
      // clip_pos counts frames and the clip holds samples, hence the factor.
      ended = clip_pos * config.channels >= clip.size();
    } else if (source == Source::Sine) {
      sine_pos += frames;
      ended = sine_frames && sine_pos >= *sine_frames;
    }
    if (ended) {
      clip.clear();
      // After its end a script gives way to silence, or to nothing at all, in which case the input
      // callback is no longer called until another signal is installed.
      source = then_silence ? Source::Silence : Source::None;
    }
    return ended;
  }

  void encode_block(const std::vector<float>& in, std::vector<uint8_t>& bytes) const {
    switch (config.format) {
      case SampleFormat::F32: encode<float>(in, bytes, [](float s) { return s; }); break;
      case SampleFormat::I16:
        encode<int16_t>(in, bytes,
                        [](float s) { return static_cast<int16_t>(clamp_round(s, 32768.0, 0, -32768, 32767)); });
        break;
      case SampleFormat::I32:
        encode<int32_t>(in, bytes, [](float s) {
          return static_cast<int32_t>(clamp_round(s, 2147483648.0, 0, -2147483648.0, 2147483647.0));
        });
        break;
      case SampleFormat::U8:
        encode<uint8_t>(in, bytes, [](float s) { return static_cast<uint8_t>(clamp_round(s, 128.0, 128.0, 0, 255)); });
        break;
      case SampleFormat::I8:
        encode<int8_t>(in, bytes, [](float s) { return static_cast<int8_t>(clamp_round(s, 128.0, 0, -128, 127)); });
        break;
      default: bytes.clear(); break;
    }
  }

  // The stream's thread, from build until the destructor joins it. Each round waits for something
  // to do, reports a pending error or delivers one block, then sleeps until the next is due. The
  // lock is held except during callbacks and waits.
  void run() {
    std::vector<float> block;
    std::vector<uint8_t> bytes;
    auto next = Clock::now();
    std::unique_lock l(mu);
    while (true) {
      // An error is reported even while the stream is paused. Once it has failed, playing no
      // longer wakes the thread, so no block follows the error.
      cv.wait(l, [&] { return closed || pending_error || (playing && !failed); });
      if (closed) return;
      if (pending_error) {
        std::string msg = *pending_error;
        pending_error.reset();
        failed = true;
        in_callback = true;
        l.unlock();
        if (err_cb) err_cb(msg);
        l.lock();
        in_callback = false;
        cv.notify_all();
        continue;
      }
      if (restart_pacing) {
        next = Clock::now();
        restart_pacing = false;
      }
      // Read before the block is delivered, since commit() may switch the source to silence and
      // the script's last block would then be paced as silence.
      const bool scripted_block = scripted();
      size_t frames = input ? peek(block) : block_frames;
      if (!input) block.assign(block_frames * config.channels, 0.f);
      bool taken = false;
      in_callback = true;
      l.unlock();
      if (input) {
        if (frames > 0) {
          encode_block(block, bytes);
          // The count passed is in samples over all channels, not frames. The callback answers
          // whether it took the block; a refused one is not committed, so the same frames are
          // offered again in the next round.
          taken = in_cb(InputBlock{config.format, bytes.data(), block.size()});
        }
      } else {
        out_cb(block);
        // Stored before in_callback is cleared, so once a pause() from another thread returns, the
        // last block is already in what played() answers.
        std::lock_guard dl(dev->mu);
        dev->played.insert(dev->played.end(), block.begin(), block.end());
      }
      l.lock();
      in_callback = false;
      cv.notify_all();
      if (input && taken && commit(frames)) {
        // The device's lock is taken inside the stream's here, so no code may take a stream's lock
        // while holding its device's.
        std::lock_guard dl(dev->mu);
        dev->signal_done = true;
        dev->cv.notify_all();
      }
      auto stop_waiting = [&] { return closed || pending_error.has_value() || !playing; };
      if (dev->pace == Pace::Fast && scripted_block) {
        // A short rest after a refused block, so the thread does not spin while the receiver is
        // not taking any.
        if (!taken) cv.wait_for(l, std::chrono::milliseconds(1), stop_waiting);
        next = Clock::now();
        continue;
      }
      // Due times add up from the previous one, so small delays do not accumulate: after a stall
      // of 50 ms with 10 ms blocks, about five go out at once to catch up. Beyond 200 ms the lost
      // time is given up instead of being made up in a burst.
      next += block_duration;
      if (next < Clock::now() - std::chrono::milliseconds(200)) next = Clock::now();
      cv.wait_until(l, next, stop_waiting);
    }
  }
};

namespace {

class SimStream : public device::Stream {
 public:
  explicit SimStream(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {}
  // Waits for a callback in progress, so it must not run on the stream's own thread, which cannot
  // join itself.
  ~SimStream() override {
    {
      std::lock_guard l(core_->mu);
      core_->closed = true;
    }
    core_->cv.notify_all();
    if (core_->thread.joinable()) core_->thread.join();
  }

  Result<> play() override {
    auto& dev = *core_->dev;
    std::chrono::milliseconds delay{0};
    std::optional<SimSignal> script;
    {
      std::lock_guard l(dev.mu);
      // The failures are checked before the signal is taken, so a play() that fails leaves it for
      // the next one.
      if (!dev.connected) return fail(kSimDeviceGone);
      if (dev.play_fail) return fail(*dev.play_fail);
      delay = dev.play_delay;
      if (core_->input && dev.pending) {
        script = std::move(dev.pending);
        // A moved-from optional still counts as holding a value; without the reset the next play()
        // would install an emptied signal.
        dev.pending.reset();
      }
    }
    // Slept with no lock held, so the device and its other streams carry on during the delay.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    {
      std::lock_guard l(core_->mu);
      if (script) core_->install(std::move(*script));
      core_->playing = true;
      core_->restart_pacing = true;
    }
    core_->cv.notify_all();
    return {};
  }

  // Returns once no callback of this stream is running, so nothing arrives after a pause.
  Result<> pause() override {
    {
      std::lock_guard l(core_->dev->mu);
      // Refused before anything changes: the stream goes on playing after a failed pause.
      if (core_->dev->pause_fail) return fail(*core_->dev->pause_fail);
    }
    std::unique_lock l(core_->mu);
    core_->playing = false;
    core_->cv.notify_all();
    // From inside a callback the wait is skipped, as the thread would be waiting for itself to
    // finish.
    if (std::this_thread::get_id() != core_->thread_id) core_->cv.wait(l, [&] { return !core_->in_callback; });
    return {};
  }

 private:
  std::shared_ptr<StreamCore> core_;
};

class SimDevice : public device::Device {
 public:
  explicit SimDevice(std::shared_ptr<DeviceState> state) : state_(std::move(state)) {}

  Result<std::string> name() const override {
    std::lock_guard l(state_->mu);
    if (state_->spec.unreadable_name) return fail("The device name could not be read.");
    return state_->spec.name;
  }
  bool supports_input() const override { return !state_->spec.input_configs.empty(); }
  bool supports_output() const override { return !state_->spec.output_configs.empty(); }
  Result<std::vector<SupportedConfigRange>> supported_input_configs() const override { return configs(true); }
  Result<std::vector<SupportedConfigRange>> supported_output_configs() const override { return configs(false); }

  Result<std::unique_ptr<device::Stream>> build_input_stream(const StreamConfig& config, device::InputCallback data,
                                                             device::ErrorCallback error) override {
    return build(true, config, std::move(data), nullptr, std::move(error));
  }
  Result<std::unique_ptr<device::Stream>> build_output_stream(const StreamConfig& config, device::OutputCallback data,
                                                              device::ErrorCallback error) override {
    auto c = config;
    // Output callbacks fill a vector of floats, so the format asked for is replaced.
    c.format = SampleFormat::F32;
    return build(false, c, nullptr, std::move(data), std::move(error));
  }

 private:
  Result<std::vector<SupportedConfigRange>> configs(bool input) const {
    std::lock_guard l(state_->mu);
    if (!state_->connected) return fail(kSimDeviceGone);
    return input ? state_->spec.input_configs : state_->spec.output_configs;
  }

  Result<std::unique_ptr<device::Stream>> build(bool input, const StreamConfig& config, device::InputCallback in,
                                                device::OutputCallback out, device::ErrorCallback error) {
    auto core = std::make_shared<StreamCore>();
    {
      std::lock_guard l(state_->mu);
      // Checked under the same lock as the entry into streams below, so disconnect() either makes
      // this build fail or finds the new stream in the list.
      if (!state_->connected) return fail(kSimDeviceGone);
      if (state_->build_fail) {
        auto msg = *state_->build_fail;
        // Used up here, so the next build goes through. A build on a disconnected device fails
        // earlier and leaves it in place.
        state_->build_fail.reset();
        return fail(msg);
      }
      const auto& ranges = input ? state_->spec.input_configs : state_->spec.output_configs;
      if (config.sample_rate == 0 || config.channels == 0 || !config_supported(ranges, config, input) ||
          !format_deliverable(config.format))
        return fail(kSimConfigUnsupported);
      state_->streams.erase(
          std::remove_if(state_->streams.begin(), state_->streams.end(), [](auto& w) { return w.expired(); }),
          state_->streams.end());
      state_->streams.push_back(core);
    }
    core->dev = state_;
    core->input = input;
    core->config = config;
    core->in_cb = std::move(in);
    core->out_cb = std::move(out);
    core->err_cb = std::move(error);
    // A hundredth of a second: 480 frames at 48000, 441 at 44100, and at least one for rates below
    // 100.
    core->block_frames = std::max<size_t>(config.sample_rate / 100, 1);
    // Taken from the whole frame count, not set to 10 ms: at 22050 a block has 220 frames and
    // lasts about 9.98 ms, so the stream keeps its true rate.
    core->block_duration = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(core->block_frames) / config.sample_rate));
    // A plain pointer is enough, because SimStream joins the thread before it releases the core.
    core->thread = std::thread([c = core.get()] { c->run(); });
    core->thread_id = core->thread.get_id();
    return std::unique_ptr<device::Stream>(std::make_unique<SimStream>(core));
  }

  std::shared_ptr<DeviceState> state_;
};

// Collects the living streams under the device's lock and calls f after releasing it, with only
// the stream's own lock held. Taking both here would reverse the order run() uses and could
// deadlock. The shared pointers keep a core alive if its stream is dropped meanwhile.
template <class F>
void for_each_stream(DeviceState& dev, F&& f) {
  std::vector<std::shared_ptr<StreamCore>> live;
  {
    std::lock_guard l(dev.mu);
    for (auto& w : dev.streams)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  for (auto& s : live) {
    {
      std::lock_guard l(s->mu);
      f(*s);
    }
    s->cv.notify_all();
  }
}

}  // namespace

// ---------------------------------------------------------------- host

SimAudioHost::SimAudioHost(Pace pace) : pace_(pace) {}
SimAudioHost::~SimAudioHost() = default;

// A microphone offering two sample formats and speakers, both at 48000 in stereo. Being the first
// of their direction, they become the defaults.
std::shared_ptr<SimAudioHost> SimAudioHost::standard() {
  auto host = std::make_shared<SimAudioHost>(Pace::RealTime);
  host->add_device(SimDeviceSpec::microphone(
      "Simulated Microphone", {{2, 48000, 48000, SampleFormat::F32}, {2, 48000, 48000, SampleFormat::I16}}));
  host->add_device(SimDeviceSpec::speakers("Simulated Speakers", {{2, 48000, 48000, SampleFormat::F32}}));
  return host;
}

device::DevicePtr SimAudioHost::add_device(SimDeviceSpec spec) {
  auto state = std::make_shared<DeviceState>();
  state->pace = pace_;
  state->spec = std::move(spec);
  auto dev = std::make_shared<SimDevice>(state);
  std::lock_guard l(mu_);
  // The first device of a direction becomes its default unless one was set explicitly. The flag is
  // separate from the name so that setting no default at all is respected too.
  if (!default_input_set_ && !default_input_ && !state->spec.input_configs.empty()) default_input_ = state->spec.name;
  if (!default_output_set_ && !default_output_ && !state->spec.output_configs.empty())
    default_output_ = state->spec.name;
  // The two lists run in parallel: an index found in states_ picks the device in devices_, so they
  // must grow together.
  devices_.push_back(dev);
  states_.push_back(state);
  return dev;
}

void SimAudioHost::set_default_input(std::optional<std::string> name) {
  std::lock_guard l(mu_);
  default_input_ = std::move(name);
  default_input_set_ = true;
}

void SimAudioHost::set_default_output(std::optional<std::string> name) {
  std::lock_guard l(mu_);
  default_output_ = std::move(name);
  default_output_set_ = true;
}

// Takes the host's lock itself, so callers must not hold it. When names repeat, the first device
// added is found.
std::shared_ptr<DeviceState> SimAudioHost::find(const std::string& name) {
  std::lock_guard l(mu_);
  for (auto& s : states_)
    if (s->spec.name == name) return s;
  return nullptr;
}

// Without a name the default input is used. A stream already playing is not touched: it picks the
// signal up only when play() is called on it again.
Result<> SimAudioHost::play_on_input(const std::optional<std::string>& name, SimSignal signal) {
  std::optional<std::string> target = name;
  if (!target) {
    std::lock_guard l(mu_);
    target = default_input_;
  }
  if (!target) return fail("No input device found");
  auto state = find(*target);
  if (!state || state->spec.input_configs.empty()) return fail("No input device named {}", *target);
  std::lock_guard l(state->mu);
  state->pending = std::move(signal);
  // Cleared together with the new signal, so a wait that follows does not return for the one
  // before it.
  state->signal_done = false;
  return {};
}

Result<> SimAudioHost::play_wav_on_default_input(const std::filesystem::path& wav) {
  auto signal = SimSignal::wav(wav);
  if (!signal) return std::unexpected(signal.error());
  return play_on_input(std::nullopt, std::move(*signal));
}

void SimAudioHost::disconnect(const std::string& name) {
  auto state = find(name);
  if (!state) return;
  {
    std::lock_guard l(state->mu);
    // Set before the streams are told, so a play() from here on fails and no new stream can slip
    // in behind the walk below.
    state->connected = false;
  }
  for_each_stream(*state, [](StreamCore& s) {
    // A stream that has already failed is not told a second time.
    if (!s.failed) s.pending_error = kSimDeviceGone;
  });
}

void SimAudioHost::raise_stream_error(const std::string& name, const std::string& message) {
  if (auto state = find(name))
    for_each_stream(*state, [&](StreamCore& s) {
      if (!s.failed) s.pending_error = message;
    });
}

void SimAudioHost::fail_next_build(const std::string& name, const std::string& message) {
  if (auto state = find(name)) {
    std::lock_guard l(state->mu);
    state->build_fail = message;
  }
}

void SimAudioHost::fail_play(const std::string& name, std::optional<std::string> message) {
  if (auto state = find(name)) {
    std::lock_guard l(state->mu);
    state->play_fail = std::move(message);
  }
}

void SimAudioHost::fail_pause(const std::string& name, std::optional<std::string> message) {
  if (auto state = find(name)) {
    std::lock_guard l(state->mu);
    state->pause_fail = std::move(message);
  }
}

void SimAudioHost::set_play_delay(const std::string& name, std::chrono::milliseconds delay) {
  if (auto state = find(name)) {
    std::lock_guard l(state->mu);
    state->play_delay = delay;
  }
}

// False for an unknown device or when the limit passes. The flag stays set until the next signal
// is queued, so a late caller returns at once. Silence and an endless tone never set it, so
// waiting on them lasts the whole limit.
bool SimAudioHost::wait_until_signal_done(const std::string& name, std::chrono::milliseconds limit) {
  auto state = find(name);
  if (!state) return false;
  std::unique_lock l(state->mu);
  return state->cv.wait_for(l, limit, [&] { return state->signal_done; });
}

bool SimAudioHost::wait_until_default_input_done(std::chrono::milliseconds limit) {
  // The name is copied out and the lock released first, since find() locks the same mutex again.
  std::optional<std::string> target;
  {
    std::lock_guard l(mu_);
    target = default_input_;
  }
  return target && wait_until_signal_done(*target, limit);
}

// A copy of the interleaved samples from the device's output streams since it was added; stopping
// or dropping a stream does not clear them.
std::vector<float> SimAudioHost::played(const std::string& name) {
  auto state = find(name);
  if (!state) return {};
  std::lock_guard l(state->mu);
  return state->played;
}

// Counts input streams that still exist, playing or not, so it shows whether a stream was really
// dropped after use.
size_t SimAudioHost::open_input_streams(const std::string& name) {
  auto state = find(name);
  if (!state) return 0;
  std::lock_guard l(state->mu);
  return static_cast<size_t>(std::count_if(state->streams.begin(), state->streams.end(), [](auto& w) {
    auto s = w.lock();
    return s && s->input;
  }));
}

device::DevicePtr SimAudioHost::default_input_device() {
  std::lock_guard l(mu_);
  if (!default_input_) return nullptr;
  for (size_t i = 0; i < states_.size(); ++i) {
    std::lock_guard sl(states_[i]->mu);
    // A default that is disconnected or has no input counts as no default; another device is not
    // put in its place unless it has the same name.
    if (states_[i]->spec.name == *default_input_ && states_[i]->connected && !states_[i]->spec.input_configs.empty())
      return devices_[i];
  }
  return nullptr;
}

device::DevicePtr SimAudioHost::default_output_device() {
  std::lock_guard l(mu_);
  if (!default_output_) return nullptr;
  for (size_t i = 0; i < states_.size(); ++i) {
    std::lock_guard sl(states_[i]->mu);
    if (states_[i]->spec.name == *default_output_ && states_[i]->connected && !states_[i]->spec.output_configs.empty())
      return devices_[i];
  }
  return nullptr;
}

Result<std::vector<device::DevicePtr>> SimAudioHost::devices() {
  std::lock_guard l(mu_);
  std::vector<device::DevicePtr> out;
  for (size_t i = 0; i < states_.size(); ++i) {
    std::lock_guard sl(states_[i]->mu);
    if (states_[i]->connected) out.push_back(devices_[i]);
  }
  return out;
}

}  // namespace corvale::native
