/*
 * Plays and records through PortAudio's blocking calls, giving each stream a thread that moves one
 * block at a time between the device and a callback. The host finds devices, a device probes its
 * configurations or opens a stream, and the resulting handle runs the thread. All of them share
 * one library object by shared pointer, so PortAudio is terminated only after the last of them is
 * gone. The library's mutex serialises device queries and the opening, starting, stopping and
 * closing of streams, while each stream has a mutex for its own flags. Where both are needed, the
 * stream's mutex is taken first, and neither is held during a blocking read or write.
 */
#include <dlfcn.h>
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "native/audio_host.h"
#include "util/log.h"

namespace corvale::native {

namespace device = audio_host;
using device::SampleFormat;
using device::StreamConfig;
using device::SupportedConfigRange;

class PortAudioHost : public device::Host {
 public:
  PortAudioHost();
  ~PortAudioHost() override;

  device::DevicePtr default_input_device() override;
  device::DevicePtr default_output_device() override;
  Result<std::vector<device::DevicePtr>> devices() override;

  struct Library;

 private:
  std::shared_ptr<Library> lib_;
};

extern "C" {
// The parameter lists, variadic tail included, must match what the libraries call, because dlsym
// gives the compiler no prototype to check against.
static void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
static void quiet_jack(const char*) {}
}

namespace {

// ALSA and JACK print every failed probe on standard error while PortAudio scans for devices.
// Their handlers are reached through the symbol table so that we link neither library ourselves.
void silence_backend_chatter() {
  using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
  // A null result means the library is not loaded in this process, so there is nothing to silence.
  if (auto set = reinterpret_cast<int (*)(AlsaHandler)>(dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler")))
    set(quiet_alsa);
  for (const char* name : {"jack_set_error_function", "jack_set_info_function"})
    if (auto set = reinterpret_cast<void (*)(void (*)(const char*))>(dlsym(RTLD_DEFAULT, name))) set(quiet_jack);
}

std::shared_ptr<spdlog::logger> logger() { return log::get("corvale::native::audio_host_linux"); }

// Zero means that PortAudio has no such format (I64, U16, U32, U64, F64); open() turns it into an
// error.
PaSampleFormat pa_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::F32: return paFloat32;
    case SampleFormat::I16: return paInt16;
    case SampleFormat::I32: return paInt32;
    case SampleFormat::I8: return paInt8;
    case SampleFormat::U8: return paUInt8;
    case SampleFormat::I24: return paInt24;
    default: return 0;
  }
}

// The order of both tables fixes the order in which configs() lists its ranges, so reordering them
// changes what callers see first.
constexpr uint32_t kRates[] = {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000};
constexpr SampleFormat kFormats[] = {SampleFormat::F32, SampleFormat::I16, SampleFormat::I32, SampleFormat::U8,
                                     SampleFormat::I8};

}  // namespace

// Owns PortAudio's initialisation. A failed one is kept in init rather than thrown: the host still
// exists, devices() reports the error and the default devices are null.
struct PortAudioHost::Library {
  PaError init = paNotInitialized;
  std::mutex mu;  // PortAudio's device queries are not thread-safe
  Library() {
    // Must come before Pa_Initialize, which already scans the devices and would print the failed
    // probes.
    silence_backend_chatter();
    init = Pa_Initialize();
    if (init != paNoError) logger()->warn("PortAudio unavailable: {}", Pa_GetErrorText(init));
  }
  ~Library() {
    // Only a successful Pa_Initialize may be paired with Pa_Terminate.
    if (init == paNoError) Pa_Terminate();
  }
  bool ok() const { return init == paNoError; }
};

namespace {

using Library = PortAudioHost::Library;

// One blocking stream and the thread that reads or writes it.
class PaStreamHandle : public device::Stream {
 public:
  PaStreamHandle(std::shared_ptr<Library> lib, PaStream* s, bool input, StreamConfig config, size_t frames,
                 device::InputCallback in, device::OutputCallback out, device::ErrorCallback err)
      : lib_(std::move(lib)),
        stream_(s),
        input_(input),
        config_(config),
        frames_(frames),
        in_(std::move(in)),
        out_(std::move(out)),
        err_(std::move(err)) {
    // Started last, when the members run() uses are set. playing_ is still false, so the thread
    // parks at once and the stream begins paused.
    thread_ = std::thread([this] { run(); });
  }
  // The thread has to be joined before the stream is closed, since it may still be inside a read
  // or write on it. A block in progress, callback included, is finished first, so dropping the
  // stream from its own callback would make the thread join itself.
  ~PaStreamHandle() override {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    thread_.join();
    std::lock_guard l(lib_->mu);
    if (started_) Pa_StopStream(stream_);
    Pa_CloseStream(stream_);
  }

  // A failed stream stays failed and returns its stored error here; a new one has to be built.
  // Calling this while already playing changes nothing.
  Result<> play() override {
    std::unique_lock l(mu_);
    if (failed_) return fail(last_error_);
    if (!started_) {
      PaError e;
      {
        std::lock_guard pl(lib_->mu);
        e = Pa_StartStream(stream_);
      }
      if (e != paNoError) return fail(Pa_GetErrorText(e));
      started_ = true;
    }
    playing_ = true;
    cv_.notify_all();
    return {};
  }

  Result<> pause() override {
    std::unique_lock l(mu_);
    playing_ = false;
    // playing_ is already false, so the thread takes no new block once the current one ends.
    // Waiting for busy_ to clear keeps Pa_StopStream from running beside a read or write, and
    // means no callback runs after pause() returns.
    cv_.wait(l, [&] { return !busy_; });
    if (started_) {
      PaError e;
      {
        std::lock_guard pl(lib_->mu);
        e = Pa_StopStream(stream_);
      }
      started_ = false;
      if (e != paNoError) return fail(Pa_GetErrorText(e));
    }
    return {};
  }

 private:
  void run() {
    // One block in bytes: 480 frames of 2-channel F32 are 480 * 2 * 4 = 3840 bytes, handed to the
    // callback as 960 samples.
    const size_t bytes = frames_ * config_.channels * device::sample_bytes(config_.format);
    std::vector<uint8_t> buf(input_ ? bytes : 0);
    std::vector<float> fbuf(input_ ? 0 : frames_ * config_.channels);
    std::unique_lock l(mu_);
    while (true) {
      // While playing this passes without sleeping. After a failure it holds the thread until the
      // destructor sets closed_.
      cv_.wait(l, [&] { return closed_ || (playing_ && !failed_); });
      if (closed_) return;
      busy_ = true;
      l.unlock();
      PaError e;
      if (input_) {
        e = Pa_ReadStream(stream_, buf.data(), static_cast<unsigned long>(frames_));
        if (e == paInputOverflowed) e = paNoError;  // a lost period, not a broken stream
        if (e == paNoError) in_(device::InputBlock{config_.format, buf.data(), frames_ * config_.channels});
      } else {
        // Samples the callback leaves untouched play as silence instead of repeating the previous
        // block.
        std::fill(fbuf.begin(), fbuf.end(), 0.f);
        out_(fbuf);
        e = Pa_WriteStream(stream_, fbuf.data(), static_cast<unsigned long>(frames_));
        if (e == paOutputUnderflowed) e = paNoError;
      }
      if (e != paNoError) {
        std::string msg = Pa_GetErrorText(e);
        // Runs without mu_ but with busy_ still set, so pause() called from here would wait for
        // itself.
        if (err_) err_(msg);
        l.lock();
        failed_ = true;
        last_error_ = msg;
      } else {
        l.lock();
      }
      busy_ = false;
      cv_.notify_all();
    }
  }

  std::shared_ptr<Library> lib_;
  PaStream* stream_;
  bool input_;
  StreamConfig config_;
  size_t frames_;
  device::InputCallback in_;
  device::OutputCallback out_;
  device::ErrorCallback err_;
  std::mutex mu_;
  std::condition_variable cv_;
  // started_ says the PortAudio stream is running, playing_ that the thread may take another
  // block, and busy_ that a block is in progress outside the lock. closed_ and failed_ are never
  // reset.
  bool closed_ = false, playing_ = false, started_ = false, failed_ = false, busy_ = false;
  std::string last_error_;
  std::thread thread_;
};

class PaDevice : public device::Device {
 public:
  // Copies what it needs from info, which belongs to PortAudio, so the simple getters need no
  // lock.
  PaDevice(std::shared_ptr<Library> lib, PaDeviceIndex index, const PaDeviceInfo& info)
      : lib_(std::move(lib)),
        index_(index),
        name_(info.name ? info.name : ""),
        has_name_(info.name != nullptr),
        max_in_(info.maxInputChannels),
        max_out_(info.maxOutputChannels),
        latency_in_(info.defaultLowInputLatency),
        latency_out_(info.defaultLowOutputLatency) {}

  PaDeviceIndex index() const { return index_; }
  Result<std::string> name() const override {
    if (!has_name_) return fail("The device name could not be read.");
    return name_;
  }
  bool supports_input() const override { return max_in_ > 0; }
  bool supports_output() const override { return max_out_ > 0; }
  Result<std::vector<SupportedConfigRange>> supported_input_configs() const override { return configs(true); }
  Result<std::vector<SupportedConfigRange>> supported_output_configs() const override { return configs(false); }

  Result<std::unique_ptr<device::Stream>> build_input_stream(const StreamConfig& config, device::InputCallback data,
                                                             device::ErrorCallback error) override {
    return open(true, config, std::move(data), nullptr, std::move(error));
  }
  Result<std::unique_ptr<device::Stream>> build_output_stream(const StreamConfig& config, device::OutputCallback data,
                                                              device::ErrorCallback error) override {
    auto c = config;
    // run() writes from a float buffer, so the stream must be opened as F32 whatever the caller
    // asked for.
    c.format = SampleFormat::F32;
    return open(false, c, nullptr, std::move(data), std::move(error));
  }

 private:
  PaStreamParameters params(bool input, uint16_t channels, SampleFormat f) const {
    PaStreamParameters p{};
    p.device = index_;
    p.channelCount = channels;
    p.sampleFormat = pa_format(f);
    p.suggestedLatency = input ? latency_in_ : latency_out_;
    return p;
  }

  Result<std::vector<SupportedConfigRange>> configs(bool input) const {
    std::vector<SupportedConfigRange> out;
    int max = input ? max_in_ : max_out_;
    if (max <= 0) return out;
    // Tries mono, stereo and the device's full width without duplicates: a maximum of 1 gives {1},
    // 2 gives {1, 2} and 6 gives {1, 2, 6}.
    std::vector<uint16_t> counts{1};
    if (max >= 2) counts.push_back(2);
    if (max > 2) counts.push_back(static_cast<uint16_t>(max));
    std::lock_guard l(lib_->mu);
    for (auto ch : counts)
      for (auto f : kFormats) {
        if (!input && f != SampleFormat::F32) continue;
        for (auto rate : kRates) {
          auto p = params(input, ch, f);
          // Each supported rate becomes a range of its own with equal minimum and maximum, so
          // rates between the probed ones are not claimed.
          if (Pa_IsFormatSupported(input ? &p : nullptr, input ? nullptr : &p, rate) == paFormatIsSupported)
            out.push_back({ch, rate, rate, f});
        }
      }
    return out;
  }

  Result<std::unique_ptr<device::Stream>> open(bool input, const StreamConfig& config, device::InputCallback in,
                                               device::OutputCallback out, device::ErrorCallback error) {
    if (pa_format(config.format) == 0)
      return fail("The requested stream configuration is not supported by the device.");
    auto p = params(input, config.channels, config.format);
    // About 10 ms per block: 48000 Hz gives 480 frames and 11025 Hz gives 110. The lower bound of
    // 1 keeps rates under 100 from giving an empty block.
    const size_t frames = std::max<uint32_t>(config.sample_rate / 100, 1);
    PaStream* s = nullptr;
    PaError e;
    {
      std::lock_guard l(lib_->mu);
      // The null callback selects blocking mode, which run() relies on. Only the parameters of the
      // wanted direction are passed, so the stream is one-way.
      e = Pa_OpenStream(&s, input ? &p : nullptr, input ? nullptr : &p, config.sample_rate, frames, paNoFlag, nullptr,
                        nullptr);
    }
    if (e != paNoError) return fail(Pa_GetErrorText(e));
    return std::unique_ptr<device::Stream>(std::make_unique<PaStreamHandle>(
        lib_, s, input, config, frames, std::move(in), std::move(out), std::move(error)));
  }

  std::shared_ptr<Library> lib_;
  PaDeviceIndex index_;
  std::string name_;
  bool has_name_;
  int max_in_, max_out_;
  double latency_in_, latency_out_;
};

}  // namespace

PortAudioHost::PortAudioHost() : lib_(std::make_shared<Library>()) {}
PortAudioHost::~PortAudioHost() = default;

Result<std::vector<device::DevicePtr>> PortAudioHost::devices() {
  if (!lib_->ok()) return fail("PortAudio unavailable: {}", Pa_GetErrorText(lib_->init));
  std::lock_guard l(lib_->mu);
  PaDeviceIndex n = Pa_GetDeviceCount();
  // A negative count is a PortAudio error code, not a number of devices.
  if (n < 0) return fail(Pa_GetErrorText(n));
  std::vector<device::DevicePtr> out;
  for (PaDeviceIndex i = 0; i < n; ++i)
    if (const PaDeviceInfo* info = Pa_GetDeviceInfo(i)) out.push_back(std::make_shared<PaDevice>(lib_, i, *info));
  return out;
}

namespace {
// Takes the query as a function so that it runs under the lock, together with the lookup of its
// result. Null covers a failed initialisation, no default device and an index without information.
device::DevicePtr device_at(const std::shared_ptr<Library>& lib, PaDeviceIndex (*which)()) {
  if (!lib->ok()) return nullptr;
  std::lock_guard l(lib->mu);
  PaDeviceIndex i = which();
  if (i == paNoDevice || i < 0) return nullptr;
  const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
  if (!info) return nullptr;
  return std::make_shared<PaDevice>(lib, i, *info);
}
}  // namespace

device::DevicePtr PortAudioHost::default_input_device() { return device_at(lib_, Pa_GetDefaultInputDevice); }
device::DevicePtr PortAudioHost::default_output_device() { return device_at(lib_, Pa_GetDefaultOutputDevice); }

std::shared_ptr<device::Host> audio_host::make_portaudio_audio_host() { return std::make_shared<PortAudioHost>(); }

}  // namespace corvale::native
