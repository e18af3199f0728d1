#pragma once
// The audio-device layer: hosts, their input and output devices, the configurations a device
// supports, input streams that deliver interleaved blocks to a callback, and output streams that
// ask a callback for samples. Implemented by the simulated platform (native/sim_audio.h) and by
// PortAudio (native/portaudio_audio.h). Callbacks run on the implementation's audio thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace corvale::audio_toolkit::audio::device {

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
};

// The host the program uses: the one installed by the platform set-up, else PortAudio.
std::shared_ptr<Host> default_host();
void set_default_host(std::shared_ptr<Host> host);

// One entry of a device listing.
struct AudioDeviceInfo {
  std::string index;  // position among the listed devices, decimal
  std::string name;
  bool is_default = false;
  DevicePtr device;
};

Result<std::vector<AudioDeviceInfo>> list_input_devices(Host& host);
Result<std::vector<AudioDeviceInfo>> list_output_devices(Host& host);
Result<std::vector<AudioDeviceInfo>> list_input_devices();
Result<std::vector<AudioDeviceInfo>> list_output_devices();

}  // namespace corvale::audio_toolkit::audio::device
