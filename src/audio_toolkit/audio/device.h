#pragma once
// Device listings of the audio toolkit over the platform's audio host (native/audio_host.h),
// whose types it names under audio_toolkit::audio::device.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native/audio_host.h"
#include "util/result.h"

namespace corvale::audio_toolkit::audio::device {

using native::audio_host::default_host;
using native::audio_host::Device;
using native::audio_host::DevicePtr;
using native::audio_host::ErrorCallback;
using native::audio_host::Host;
using native::audio_host::InputBlock;
using native::audio_host::InputCallback;
using native::audio_host::OutputCallback;
using native::audio_host::sample_bytes;
using native::audio_host::SampleFormat;
using native::audio_host::set_default_host;
using native::audio_host::Stream;
using native::audio_host::StreamConfig;
using native::audio_host::SupportedConfigRange;
using native::audio_host::to_string;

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

// The input device a stored selection names: the listed input whose name equals it byte for
// byte, else the one the host says that name stood for in an earlier listing of another host
// (Host::input_device_formerly_named); null when neither has it. A listing failure is answered.
Result<DevicePtr> find_input_device(Host& host, const std::string& name);
Result<DevicePtr> find_input_device(const std::string& name);

}  // namespace corvale::audio_toolkit::audio::device
