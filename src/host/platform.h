#pragma once
// The platform the program runs on, and the user-visible texts that name one of its facilities
// (its settings, its accessibility switch, its file manager). The simulated platform keeps the
// wording the pages, peers and tests were written for, byte for byte; the Linux desktop names its
// own facility. Each such text is written once, as a pair, beside the code that answers it, and
// picked where the platform is known: App::platform(), or the launch check's platform layer.
#include <string_view>

namespace corvale::host {

enum class Platform { Linux, Sim };

struct PlatformText {
  std::string_view sim;
  std::string_view linux_desktop;
  constexpr std::string_view on(Platform platform) const {
    return platform == Platform::Linux ? linux_desktop : sim;
  }
};

}  // namespace corvale::host
