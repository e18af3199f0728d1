/*
 * Lists the host's devices for one direction and finds the input a stored name refers to. All four
 * listing functions go through list_devices, and find_input_device searches that same listing
 * before it asks the host about former names.
 */
#include "audio_toolkit/audio/device.h"

namespace corvale::audio_toolkit::audio::device {

namespace {

Result<std::vector<AudioDeviceInfo>> list_devices(Host& host, bool input) {
  std::optional<std::string> default_name;
  if (auto d = input ? host.default_input_device() : host.default_output_device()) {
    if (auto n = d->name()) default_name = *n;
  }
  auto all = host.devices();
  if (!all) return std::unexpected(all.error());
  std::vector<AudioDeviceInfo> out;
  for (auto& d : *all) {
    if (input ? !d->supports_input() : !d->supports_output()) continue;
    std::optional<std::string> name;
    // A device whose name cannot be read stays in the listing as "Unknown" instead of failing it.
    if (auto n = d->name()) name = *n;
    // The index counts kept entries only: if an output-only device comes first, the first input
    // still gets "0".
    out.push_back(AudioDeviceInfo{
        .index = std::to_string(out.size()),
        .name = name.value_or("Unknown"),
        .is_default = name == default_name,
        .device = d,
    });
  }
  return out;
}
}  // namespace

Result<std::vector<AudioDeviceInfo>> list_input_devices(Host& host) { return list_devices(host, true); }
Result<std::vector<AudioDeviceInfo>> list_output_devices(Host& host) { return list_devices(host, false); }
Result<std::vector<AudioDeviceInfo>> list_input_devices() { return list_devices(*default_host(), true); }
Result<std::vector<AudioDeviceInfo>> list_output_devices() { return list_devices(*default_host(), false); }

Result<DevicePtr> find_input_device(Host& host, const std::string& name) {
  auto listed = list_input_devices(host);
  if (!listed) return std::unexpected(listed.error());
  // With duplicate names, the first in the host's order wins.
  for (auto& d : *listed)
    if (d.name == name) return d.device;
  return host.input_device_formerly_named(name);
}

Result<DevicePtr> find_input_device(const std::string& name) { return find_input_device(*default_host(), name); }

}  // namespace corvale::audio_toolkit::audio::device
