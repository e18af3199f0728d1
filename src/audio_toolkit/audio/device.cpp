#include "audio_toolkit/audio/device.h"

#include <mutex>

#include "native/portaudio_audio.h"

namespace corvale::audio_toolkit::audio::device {

std::string_view to_string(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return "i8";
    case SampleFormat::I16: return "i16";
    case SampleFormat::I24: return "i24";
    case SampleFormat::I32: return "i32";
    case SampleFormat::I64: return "i64";
    case SampleFormat::U8: return "u8";
    case SampleFormat::U16: return "u16";
    case SampleFormat::U32: return "u32";
    case SampleFormat::U64: return "u64";
    case SampleFormat::F32: return "f32";
    case SampleFormat::F64: return "f64";
  }
  return "unknown";
}

size_t sample_bytes(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    case SampleFormat::I24: return 3;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32: return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64: return 8;
  }
  return 4;
}

namespace {
std::mutex g_host_mu;
std::shared_ptr<Host> g_host;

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
    if (auto n = d->name()) name = *n;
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

std::shared_ptr<Host> default_host() {
  std::lock_guard l(g_host_mu);
  if (!g_host) g_host = std::make_shared<native::PortAudioHost>();
  return g_host;
}

void set_default_host(std::shared_ptr<Host> host) {
  std::lock_guard l(g_host_mu);
  g_host = std::move(host);
}

Result<std::vector<AudioDeviceInfo>> list_input_devices(Host& host) { return list_devices(host, true); }
Result<std::vector<AudioDeviceInfo>> list_output_devices(Host& host) { return list_devices(host, false); }
Result<std::vector<AudioDeviceInfo>> list_input_devices() { return list_devices(*default_host(), true); }
Result<std::vector<AudioDeviceInfo>> list_output_devices() { return list_devices(*default_host(), false); }

}  // namespace corvale::audio_toolkit::audio::device
