#include "native/audio_host.h"

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/app.h"
#include "host/sim.h"
#include "native/audio_host_sim.h"
#include "util/log.h"

namespace corvale::native::audio_host {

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

class AudioHostPlugin final : public host::Plugin {
 public:
  std::string_view name() const override { return "audio-host"; }

  ~AudioHostPlugin() override { join_warm_up(); }

  Result<Outcome> setup(host::App& app) override {
    if (app.platform() != host::Platform::Sim) {
      // Connecting (or, without a sound server, PortAudio's probe of every backend) happens
      // beside the start-up rather than at the first press; a press meanwhile waits for it.
      warm_up_ = std::thread([] { (void)default_host(); });
      return Outcome::Continue;
    }
    auto sim = native::SimAudioHost::standard();
    host_ = sim;
    set_default_host(host_);
    app.manage<native::SimAudioHost>(sim);
    // {"verb": "mic", "wav": path}: the default microphone plays the file from the start of the
    // next capture, then silence.
    app.sim_verbs().add("mic", [](host::App& a, const nlohmann::json& body) -> Result<nlohmann::json> {
      auto it = body.find("wav");
      if (it == body.end() || !it->is_string()) return fail("The mic verb needs a \"wav\" file path");
      auto sim = a.try_state<native::SimAudioHost>();
      if (!sim) return fail("The simulated audio host is not installed");
      if (auto r = sim->play_wav_on_default_input(it->get<std::string>()); !r) return std::unexpected(r.error());
      return nullptr;
    });
    // {"verb": "mic_done", "timeout_ms": N}: waits up to N ms (default 30,000) until the default
    // microphone has delivered the whole file; {"done": bool}.
    app.sim_verbs().add("mic_done", [](host::App& a, const nlohmann::json& body) -> Result<nlohmann::json> {
      auto sim = a.try_state<native::SimAudioHost>();
      if (!sim) return fail("The simulated audio host is not installed");
      auto it = body.find("timeout_ms");
      if (it != body.end() && !it->is_number_unsigned())
        return fail("timeout_ms must be a whole number of milliseconds");
      auto limit =
          std::chrono::milliseconds(it == body.end() ? 30'000 : std::min<uint64_t>(it->get<uint64_t>(), 600'000));
      return nlohmann::json{{"done", sim->wait_until_default_input_done(limit)}};
    });
    return Outcome::Continue;
  }

  // Later applications of the same process (tests) start from the platform's own host again.
  void on_exit(host::App&) override {
    join_warm_up();
    if (!host_) return;
    std::lock_guard l(g_host_mu);
    if (g_host == host_) g_host = nullptr;
  }

 private:
  void join_warm_up() {
    if (warm_up_.joinable()) warm_up_.join();
  }

  std::shared_ptr<Host> host_;
  std::thread warm_up_;
};

}  // namespace

std::shared_ptr<Host> default_host() {
  std::lock_guard l(g_host_mu);
  if (!g_host) g_host = make_linux_audio_host();
  return g_host;
}

void set_default_host(std::shared_ptr<Host> host) {
  std::lock_guard l(g_host_mu);
  g_host = std::move(host);
}

std::shared_ptr<Host> make_linux_audio_host() {
  std::string why;
  if (auto pulse = make_pulse_audio_host(why)) {
    log::get("corvale::native::audio_host")->info("Audio devices through the sound server");
    return pulse;
  }
  log::get("corvale::native::audio_host")
      ->info("Audio devices through PortAudio: no sound server answered ({})", why);
  return make_portaudio_audio_host();
}

std::unique_ptr<host::Plugin> make_audio_plugin() { return std::make_unique<AudioHostPlugin>(); }

}  // namespace corvale::native::audio_host
