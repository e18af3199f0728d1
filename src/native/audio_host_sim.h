#pragma once
// The simulated audio host: devices with the configurations a test gives them, input streams fed
// from WAV files or generated signals on an audio thread of their own, output streams that record
// what they play, and injectable disconnects and stream failures.
//
// Pace. Every stream delivers blocks of 10 ms. With Pace::RealTime a block follows every 10 ms, as
// from a device. With Pace::Fast a scripted signal is delivered back to back as fast as the
// callback takes it; once it has ended (and whenever no signal is scripted) blocks follow at the
// real-time pace, so an idle stream does not flood its consumer.
//
// Scripts start where capture starts. A signal given to an input device becomes active at the next
// play() of one of its input streams. Its position moves only over blocks the callback reports as
// used, so the blocks a recorder discards before it enables capture do not eat into the script.
// After a signal ends the stream delivers silence, or nothing when then_silence is false.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "native/audio_host.h"
#include "util/result.h"

namespace corvale::native {

namespace device = audio_host;

// A signal for a simulated input device.
struct SimSignal {
  enum class Kind { Clip, Sine, Silence };
  Kind kind = Kind::Silence;
  std::vector<float> clip;  // interleaved
  uint32_t clip_rate = 16000;
  uint16_t clip_channels = 1;
  float frequency = 0.f;
  float amplitude = 0.f;
  std::optional<double> seconds;  // length of a sine; endless when absent
  bool then_silence = true;

  // The file's samples at its own rate and channels; converted to the stream's when played.
  static Result<SimSignal> wav(const std::filesystem::path& path);
  static SimSignal samples(std::vector<float> interleaved, uint32_t rate, uint16_t channels);
  static SimSignal sine(float frequency, float amplitude, std::optional<double> seconds = std::nullopt);
  static SimSignal silence();
};

struct SimDeviceSpec {
  std::string name;
  std::vector<device::SupportedConfigRange> input_configs;   // empty: not an input device
  std::vector<device::SupportedConfigRange> output_configs;  // empty: not an output device
  bool unreadable_name = false;

  static SimDeviceSpec microphone(std::string name, std::vector<device::SupportedConfigRange> configs) {
    SimDeviceSpec s;
    s.name = std::move(name);
    s.input_configs = std::move(configs);
    return s;
  }
  static SimDeviceSpec speakers(std::string name, std::vector<device::SupportedConfigRange> configs) {
    SimDeviceSpec s;
    s.name = std::move(name);
    s.output_configs = std::move(configs);
    return s;
  }
};

enum class Pace { RealTime, Fast };

inline constexpr const char* kSimDeviceGone =
    "The requested device is no longer available. For example, it has been unplugged.";
inline constexpr const char* kSimConfigUnsupported =
    "The requested stream configuration is not supported by the device.";

class SimAudioHost : public device::Host {
 public:
  explicit SimAudioHost(Pace pace = Pace::RealTime);
  ~SimAudioHost() override;

  // The host of `--platform sim`: "Simulated Microphone" (48 kHz stereo, f32 or i16) as default
  // input, "Simulated Speakers" (48 kHz stereo f32) as default output.
  static std::shared_ptr<SimAudioHost> standard();

  // Devices are listed in the order they were added. The first input (output) device added
  // becomes the default input (output) unless a default is set explicitly.
  device::DevicePtr add_device(SimDeviceSpec spec);
  void set_default_input(std::optional<std::string> name);
  void set_default_output(std::optional<std::string> name);

  // The named input device (or the default one) plays the signal from the next start of one of
  // its input streams. Errors: "No input device found", or the device name is unknown.
  Result<> play_on_input(const std::optional<std::string>& device, SimSignal signal);
  // The default microphone plays the WAV from the start of the next capture, then silence.
  Result<> play_wav_on_default_input(const std::filesystem::path& wav);

  // The device leaves the listing; its streams report kSimDeviceGone to their error callbacks and
  // deliver nothing more; building or playing on it fails with that text.
  void disconnect(const std::string& name);
  // The device's running streams report this error and deliver nothing more.
  void raise_stream_error(const std::string& name, const std::string& message);
  // The next stream build on the device fails with the message.
  void fail_next_build(const std::string& name, const std::string& message);
  // Every play() or pause() on the device's streams fails with the message (none: succeed again).
  void fail_play(const std::string& name, std::optional<std::string> message);
  void fail_pause(const std::string& name, std::optional<std::string> message);
  // Every play() on the device's streams takes this long before it answers.
  void set_play_delay(const std::string& name, std::chrono::milliseconds delay);

  // Waits until a scripted signal of the device was delivered to its end; false on time-out.
  bool wait_until_signal_done(const std::string& name, std::chrono::milliseconds limit);
  // The same for the default input device; false without one.
  bool wait_until_default_input_done(std::chrono::milliseconds limit);
  // Interleaved float samples the device's output streams have played.
  std::vector<float> played(const std::string& name);
  // Input streams of the device that exist now.
  size_t open_input_streams(const std::string& name);

  device::DevicePtr default_input_device() override;
  device::DevicePtr default_output_device() override;
  Result<std::vector<device::DevicePtr>> devices() override;

  struct DeviceState;

 private:
  std::shared_ptr<DeviceState> find(const std::string& name);
  Pace pace_;
  std::mutex mu_;
  std::vector<std::shared_ptr<device::Device>> devices_;
  std::vector<std::shared_ptr<DeviceState>> states_;
  std::optional<std::string> default_input_;
  std::optional<std::string> default_output_;
  bool default_input_set_ = false;
  bool default_output_set_ = false;
};

}  // namespace corvale::native
