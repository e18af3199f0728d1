#include "native/sim_audio_plugin.h"

#include <nlohmann/json.hpp>

#include "host/app.h"
#include "host/sim.h"
#include "native/sim_audio.h"

namespace corvale::native {
namespace {

class SimAudioPlugin final : public host::Plugin {
 public:
  std::string_view name() const override { return "sim-audio"; }

  Result<Outcome> setup(host::App& app) override {
    if (app.platform() != host::Platform::Sim) return Outcome::Continue;
    host_ = SimAudioHost::standard();
    device::set_default_host(host_);
    app.manage<SimAudioHost>(host_);
    // {"verb": "mic", "wav": path}: the default microphone plays the file from the start of the
    // next capture, then silence.
    app.sim_verbs().add("mic", [](host::App& a, const nlohmann::json& body) -> Result<nlohmann::json> {
      auto it = body.find("wav");
      if (it == body.end() || !it->is_string()) return fail("The mic verb needs a \"wav\" file path");
      auto sim = a.try_state<SimAudioHost>();
      if (!sim) return fail("The simulated audio host is not installed");
      if (auto r = sim->play_wav_on_default_input(it->get<std::string>()); !r) return std::unexpected(r.error());
      return nullptr;
    });
    return Outcome::Continue;
  }

  // Later applications of the same process (tests) start from the platform's own host again.
  void on_exit(host::App&) override {
    if (host_ && device::default_host() == host_) device::set_default_host(nullptr);
  }

 private:
  std::shared_ptr<SimAudioHost> host_;
};

}  // namespace

std::unique_ptr<host::Plugin> make_audio_plugin() { return std::make_unique<SimAudioPlugin>(); }

}  // namespace corvale::native
