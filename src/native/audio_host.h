#pragma once
// The audio-device interface of the platform: hosts, their input and output devices, the
// configurations a device supports, input streams that deliver interleaved blocks to a callback,
// and output streams that ask a callback for samples. Implemented over the sound server through
// libpulse (audio_host_pulse_linux.cpp), by PortAudio where no sound server answers
// (audio_host_linux.cpp), and by the simulated platform (audio_host_sim.h).
//
// Threads: hosts and devices may be asked from any thread. A stream's callbacks run on the
// implementation's audio thread for that stream (never on libpulse's own loop thread); they must
// not build, play, pause or drop streams of the same host, and they may take the caller's locks
// only if nobody holding those locks waits for the stream (play, pause and dropping a stream wait
// for a block in delivery).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace corvale::host {
class Plugin;
}

namespace corvale::native::audio_host {

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

std::string_view to_string(SampleFormat f);
// Bytes of one sample; I24 is taken as packed 3 bytes.
size_t sample_bytes(SampleFormat f);

// One supported input or output configuration range, as the device reports it.
struct SupportedConfigRange {
  uint16_t channels = 1;
  uint32_t min_sample_rate = 0;
  uint32_t max_sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
  bool operator==(const SupportedConfigRange&) const = default;
};

struct StreamConfig {
  uint16_t channels = 1;
  uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
  bool operator==(const StreamConfig&) const = default;
};

// One interleaved block of samples in the stream's format.
struct InputBlock {
  SampleFormat format = SampleFormat::F32;
  const void* data = nullptr;
  size_t samples = 0;  // all channels together

  template <class T>
  std::span<const T> as() const {
    return {static_cast<const T*>(data), samples};
  }
};

// Answers whether the block was used. Real devices ignore the answer; the simulated device holds
// a scripted source at its position until a block is used, so a script starts where capture does.
using InputCallback = std::function<bool(const InputBlock&)>;
// The stream's own error text, for example when the device disappears.
using ErrorCallback = std::function<void(const std::string&)>;
// Fills an interleaved float block for playback (zeros for silence).
using OutputCallback = std::function<void(std::span<float>)>;

// A running stream; dropping it releases the device.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Result<> play() = 0;
  virtual Result<> pause() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual Result<std::string> name() const = 0;
  virtual bool supports_input() const = 0;
  virtual bool supports_output() const = 0;
  // In a stable order; the recorder's configuration choice depends on it.
  virtual Result<std::vector<SupportedConfigRange>> supported_input_configs() const = 0;
  virtual Result<std::vector<SupportedConfigRange>> supported_output_configs() const = 0;
  // The stream is built paused.
  virtual Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config, InputCallback data,
                                                             ErrorCallback error) = 0;
  // Output streams always take 32-bit float samples; config.format is ignored.
  virtual Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config, OutputCallback data,
                                                              ErrorCallback error) = 0;
};

using DevicePtr = std::shared_ptr<Device>;

class Host {
 public:
  virtual ~Host() = default;
  virtual DevicePtr default_input_device() = 0;
  virtual DevicePtr default_output_device() = 0;
  virtual Result<std::vector<DevicePtr>> devices() = 0;
  // The input device that a name from an earlier listing of another host stood for (a
  // selection stored before the program changed how it reaches the devices); null when none.
  virtual DevicePtr input_device_formerly_named(const std::string& name) {
    (void)name;
    return nullptr;
  }
};

// The slot for the host the program uses. Start-up installs the simulated host through
// make_audio_plugin on `--platform sim`; otherwise (and after the slot is cleared with null) the
// Linux host is made on first use, or by the plugin's warm-up at start-up, whichever comes first.
std::shared_ptr<Host> default_host();
void set_default_host(std::shared_ptr<Host> host);

// The sound server's host when one answers within a short wait, else PortAudio's.
std::shared_ptr<Host> make_linux_audio_host();

// Sources and sinks of the sound server (PulseAudio, or PipeWire's pulse server) over one
// connection kept for the host's life and made again when the server went away. Null when no
// server answers; `why` then says why.
std::shared_ptr<Host> make_pulse_audio_host(std::string& why);

// Real sound devices through PortAudio. Streams use PortAudio's blocking read and write calls on
// a thread of their own: callback mode lost most input frames under a sound server, blocking
// reads did not. With no sound device present the host lists none. Opening an input probes
// every configuration through ALSA, which takes most of a second under a sound server.
std::shared_ptr<Host> make_portaudio_audio_host();

// Installs the platform's host at build: on `--platform sim` the simulated host (also managed
// state `native::SimAudioHost`, with the `mic` verb that scripts what its default microphone
// hears); on Linux it makes the slot's default on a thread of its own, so the first press finds
// the sound server's connection open, and joins that thread at exit. What it installed is
// cleared again at exit.
std::unique_ptr<host::Plugin> make_audio_plugin();

}  // namespace corvale::native::audio_host
