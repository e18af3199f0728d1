#pragma once
// The audio-device layer over PortAudio, for real sound devices. Streams use PortAudio's blocking
// read and write calls on a thread of their own: callback mode lost most input frames under a
// sound server, blocking reads did not. With no sound device present the host lists none.
#include <memory>

#include "audio_toolkit/audio/device.h"

namespace corvale::native {

class PortAudioHost : public audio_toolkit::audio::device::Host {
 public:
  PortAudioHost();
  ~PortAudioHost() override;

  audio_toolkit::audio::device::DevicePtr default_input_device() override;
  audio_toolkit::audio::device::DevicePtr default_output_device() override;
  Result<std::vector<audio_toolkit::audio::device::DevicePtr>> devices() override;

  struct Library;

 private:
  std::shared_ptr<Library> lib_;
};

}  // namespace corvale::native
