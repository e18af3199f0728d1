#pragma once
// The audio host of the simulated platform: on `--platform sim` the simulated host becomes the
// default audio host, is reachable as managed state `native::SimAudioHost`, and the `mic` verb
// scripts what its default microphone hears. On Linux the plugin does nothing.
#include <memory>

namespace corvale::host {
class Plugin;
}

namespace corvale::native {

std::unique_ptr<host::Plugin> make_audio_plugin();

}  // namespace corvale::native
