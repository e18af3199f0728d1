// The audio host over the sound server (PulseAudio, or PipeWire's pulse server) through libpulse.
// One connection is kept for the process (a new one is made when the server went away), so a
// press costs one stream on it, not a device scan. Inputs are the server's sources, outputs its
// sinks; monitors of outputs are not offered as microphones, though a monitor that is the
// server's default source is the default input. A device is named by its description; two of one
// direction with the same description are told apart by the server's name in brackets. Streams
// take float samples at the device's own rate and channels.
//
// Each stream has a thread of its own that waits on the connection's loop for data (or room),
// copies it out under the loop's lock and calls the stream's callback with the lock released:
// libpulse's loop thread never runs a callback of ours. Streams are made corked and never follow
// their device elsewhere: a device that goes away, or a server that dies, fails the stream, and
// its error callback is called once, on the stream's thread. All of a stream's state is guarded
// by the loop's lock; `pause` and the destructor wait on the loop's condition for a block in
// delivery, so they must not be called from inside the stream's own callbacks.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "native/audio_host.h"
#include "native/pulse_connection.h"
#include "util/log.h"

namespace corvale::native {
namespace {

namespace device = audio_host;
using namespace std::chrono_literals;
using device::SampleFormat;
using device::StreamConfig;
using device::SupportedConfigRange;
using pulse::Clock;
using pulse::Connection;
using pulse::signal_loop;

std::shared_ptr<spdlog::logger> logger() { return log::get("corvale::native::audio_host_pulse_linux"); }

// A server that has not answered by then counts as none (no server at all fails at once).
constexpr auto kConnectLimit = 1500ms;
constexpr auto kQueryLimit = 2000ms;
// A stream becoming ready, corking and draining; a busy PipeWire can be slow with a new stream.
constexpr auto kStreamLimit = 3000ms;
// Small input fragments, so the first 16 kHz frame (30 ms) comes after two; not smaller than
// PipeWire's usual period (1024 samples at 48 kHz), so a press does not speed up the whole graph.
constexpr pa_usec_t kInputFragmentUsec = 20'000;
constexpr pa_usec_t kOutputTargetUsec = 50'000;

std::optional<pa_sample_format_t> pa_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    case SampleFormat::I32: return PA_SAMPLE_S32NE;
    case SampleFormat::U8: return PA_SAMPLE_U8;
    default: return std::nullopt;
  }
}

// ---------------------------------------------------------------- the kept connection

class Link {
 public:
  // The kept connection, or a new one when there is none yet or the kept one failed.
  Result<std::shared_ptr<Connection>> connection() {
    std::lock_guard l(mu_);
    if (conn_) {
      bool healthy;
      {
        std::lock_guard cl(*conn_);
        healthy = conn_->healthy();
      }
      if (healthy) return conn_;
      logger()->info("The sound server connection was lost; connecting again");
      conn_.reset();  // streams still on it keep it until they are dropped
    }
    std::string why;
    std::shared_ptr<Connection> c = Connection::open(Clock::now() + kConnectLimit, why);
    if (!c) return fail("The sound server is not available: {}", why);
    conn_ = std::move(c);
    return conn_;
  }

 private:
  std::mutex mu_;  // taken before the loop's lock, never under it
  std::shared_ptr<Connection> conn_;
};

// ---------------------------------------------------------------- what the server lists

struct Endpoint {
  bool input = true;
  std::string server_name;  // what streams connect to
  std::string shown;        // what the user sees and a selection stores
  uint32_t rate = 48000;
  uint8_t channels = 2;
  pa_channel_map map{};  // the device's own, so that nothing is remapped
  bool monitor = false;
  std::optional<std::string> alsa_card, alsa_device;
};

struct Snapshot {
  std::string default_source, default_sink;
  std::vector<Endpoint> sources, sinks;
};

std::optional<std::string> property(const pa_proplist* p, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (const char* v = pa_proplist_gets(p, k)) return std::string(v);
  return std::nullopt;
}

template <class Info>
Endpoint endpoint(const Info& i, bool input) {
  Endpoint e;
  e.input = input;
  e.server_name = i.name ? i.name : "";
  e.shown = i.description && *i.description ? i.description : e.server_name;
  e.rate = i.sample_spec.rate;
  e.channels = i.sample_spec.channels;
  e.map = i.channel_map;
  // PipeWire names the ALSA device under keys of its own.
  e.alsa_card = property(i.proplist, {"alsa.card", "api.alsa.pcm.card"});
  e.alsa_device = property(i.proplist, {"alsa.device", "api.alsa.pcm.device"});
  return e;
}

// Names must identify a device: a description that two devices share gets the server's name.
void tell_apart(std::vector<Endpoint>& list) {
  std::vector<bool> shared(list.size());
  for (size_t i = 0; i < list.size(); ++i)
    for (size_t j = 0; j < list.size(); ++j)
      if (i != j && list[i].shown == list[j].shown) shared[i] = true;
  for (size_t i = 0; i < list.size(); ++i)
    if (shared[i]) list[i].shown += " [" + list[i].server_name + "]";
}

// Under the connection's lock: the server's defaults and its sources and sinks, in its order.
Result<Snapshot> query(Connection& c) {
  struct Answer {
    Snapshot snap;
  } a;
  const auto deadline = Clock::now() + kQueryLimit;
  pa_operation* server = pa_context_get_server_info(
      c.context(),
      [](pa_context*, const pa_server_info* i, void* d) {
        auto* a = static_cast<Answer*>(d);
        if (i == nullptr) return;
        if (i->default_source_name) a->snap.default_source = i->default_source_name;
        if (i->default_sink_name) a->snap.default_sink = i->default_sink_name;
      },
      &a);
  pa_operation* sources = pa_context_get_source_info_list(
      c.context(),
      [](pa_context*, const pa_source_info* i, int eol, void* d) {
        if (eol != 0 || i == nullptr) return;
        auto e = endpoint(*i, true);
        e.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
        static_cast<Answer*>(d)->snap.sources.push_back(std::move(e));
      },
      &a);
  pa_operation* sinks = pa_context_get_sink_info_list(
      c.context(),
      [](pa_context*, const pa_sink_info* i, int eol, void* d) {
        if (eol != 0 || i == nullptr) return;
        static_cast<Answer*>(d)->snap.sinks.push_back(endpoint(*i, false));
      },
      &a);
  // Every operation is finished (or cancelled), so no callback runs once `a` is gone.
  const bool ok = c.finish(server, deadline) & c.finish(sources, deadline) & c.finish(sinks, deadline);
  if (!ok) return fail("The sound server did not list its devices: {}", c.healthy() ? "no answer in time" : c.error());
  tell_apart(a.snap.sources);
  tell_apart(a.snap.sinks);
  return a.snap;
}

// ---------------------------------------------------------------- streams

class PulseStream final : public device::Stream {
 public:
  PulseStream(std::shared_ptr<Connection> conn, bool input, StreamConfig config, const pa_channel_map& device_map,
              device::InputCallback in, device::OutputCallback out, device::ErrorCallback err)
      : conn_(std::move(conn)),
        input_(input),
        config_(config),
        device_map_(device_map),
        in_(std::move(in)),
        out_(std::move(out)),
        err_(std::move(err)) {}

  // Builds the stream corked on the named device, waits until the server has it ready and
  // starts the stream's thread.
  Result<> connect(const std::string& device_name) {
    const auto format = input_ ? pa_format(config_.format) : std::optional(PA_SAMPLE_FLOAT32NE);
    if (!format || config_.channels == 0 || config_.channels > PA_CHANNELS_MAX)
      return fail("The requested stream configuration is not supported by the device.");
    const pa_sample_spec spec{*format, config_.sample_rate, static_cast<uint8_t>(config_.channels)};
    if (pa_sample_spec_valid(&spec) == 0)
      return fail("The requested stream configuration is not supported by the device.");
    frame_bytes_ = pa_frame_size(&spec);
    pa_channel_map map = device_map_;
    if (map.channels != spec.channels || pa_channel_map_valid(&map) == 0)
      pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);

    std::lock_guard l(*conn_);
    if (!conn_->healthy()) return fail("The sound server connection was lost: {}", conn_->error());
    s_ = pa_stream_new(conn_->context(), input_ ? "Corvale Microphone" : "Corvale Sound", &spec, &map);
    if (s_ == nullptr) return fail(conn_->error());
    auto signal = [](pa_stream*, void* loop) { signal_loop(static_cast<pa_threaded_mainloop*>(loop)); };
    auto signal_size = [](pa_stream*, size_t, void* loop) { signal_loop(static_cast<pa_threaded_mainloop*>(loop)); };
    pa_stream_set_state_callback(s_, signal, conn_->loop());
    if (input_)
      pa_stream_set_read_callback(s_, signal_size, conn_->loop());
    else
      pa_stream_set_write_callback(s_, signal_size, conn_->loop());
    pa_buffer_attr attr;
    attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<uint32_t>(-1);
    if (input_)
      attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kInputFragmentUsec, &spec));
    else
      attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kOutputTargetUsec, &spec));
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    const int connected = input_ ? pa_stream_connect_record(s_, device_name.c_str(), &attr, flags)
                                 : pa_stream_connect_playback(s_, device_name.c_str(), &attr, flags, nullptr, nullptr);
    if (connected < 0) return fail(release_locked());
    conn_->wait(
        [&] {
          const auto st = pa_stream_get_state(s_);
          return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st) || !conn_->healthy();
        },
        Clock::now() + kStreamLimit);
    if (pa_stream_get_state(s_) != PA_STREAM_READY) {
      const bool slow = PA_STREAM_IS_GOOD(pa_stream_get_state(s_)) && conn_->healthy();
      const std::string why = release_locked();
      return fail(slow ? "The sound server did not start the stream in time" : why);
    }
    thread_ = std::thread([this] { run(); });
    return {};
  }

  ~PulseStream() override {
    if (s_ == nullptr) return;  // never connected
    {
      std::lock_guard l(*conn_);
      closed_ = true;
      signal_loop(conn_->loop());
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard l(*conn_);
    // What was handed to the server still plays, as a device's own buffer would.
    if (!input_ && playing_ && !failed_ && good_locked())
      (void)conn_->finish(pa_stream_drain(s_, nullptr, nullptr), Clock::now() + kStreamLimit);
    (void)release_locked();
  }

  Result<> play() override {
    std::lock_guard l(*conn_);
    if (failed_ || !good_locked()) return fail(failure_locked());
    if (!conn_->finish(pa_stream_cork(s_, 0, nullptr, nullptr), Clock::now() + kStreamLimit))
      return fail(failure_locked());
    playing_ = true;
    signal_loop(conn_->loop());
    return {};
  }

  Result<> pause() override {
    std::lock_guard l(*conn_);
    playing_ = false;
    while (busy_) pa_threaded_mainloop_wait(conn_->loop());
    if (failed_ || !good_locked()) return fail(failure_locked());
    const auto deadline = Clock::now() + kStreamLimit;
    const bool corked = conn_->finish(pa_stream_cork(s_, 1, nullptr, nullptr), deadline);
    // What was captured before the pause is not handed out after it.
    if (input_) (void)conn_->finish(pa_stream_flush(s_, nullptr, nullptr), deadline);
    if (!corked) return fail(failure_locked());
    return {};
  }

 private:
  // Under the lock.
  bool good_locked() const { return PA_STREAM_IS_GOOD(pa_stream_get_state(s_)) && conn_->healthy(); }
  std::string failure_locked() const {
    if (!failure_.empty()) return failure_;
    return conn_->error();
  }
  // Under the lock: disconnects and frees the stream; answers the error it had.
  std::string release_locked() {
    std::string why = conn_->error();
    pa_stream_set_state_callback(s_, nullptr, nullptr);
    pa_stream_set_read_callback(s_, nullptr, nullptr);
    pa_stream_set_write_callback(s_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(s_))) pa_stream_disconnect(s_);
    pa_stream_unref(s_);
    s_ = nullptr;
    return why;
  }

  // The stream's thread: from connect until the destructor joins it.
  void run() {
    std::vector<uint8_t> pending;  // input: the bytes of an incomplete frame wait for the rest
    std::vector<float> out;
    std::unique_lock l(*conn_);
    while (!closed_) {
      if (!failed_ && !good_locked()) {
        failed_ = true;
        failure_ = conn_->error();
        if (err_) {
          const std::string why = failure_;
          l.unlock();
          err_(why);
          l.lock();
        }
        continue;
      }
      if (failed_ || !playing_) {
        pa_threaded_mainloop_wait(conn_->loop());
        continue;
      }
      if (input_ ? !read_locked(l, pending) : !write_locked(l, out)) pa_threaded_mainloop_wait(conn_->loop());
    }
  }

  // Under the lock, which it releases while the callback runs. False when nothing was readable.
  bool read_locked(std::unique_lock<Connection>& l, std::vector<uint8_t>& pending) {
    const size_t readable = pa_stream_readable_size(s_);
    if (readable == 0 || readable == static_cast<size_t>(-1)) return false;
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(s_, &data, &bytes) < 0 || bytes == 0) return false;
    const size_t kept = pending.size();
    pending.resize(kept + bytes);
    if (data != nullptr)
      std::memcpy(pending.data() + kept, data, bytes);
    else
      std::memset(pending.data() + kept, format_silence(), bytes);  // a hole the server could not fill
    pa_stream_drop(s_);
    const size_t whole = pending.size() / frame_bytes_ * frame_bytes_;
    if (whole == 0) return true;
    busy_ = true;
    l.unlock();
    if (in_) in_(device::InputBlock{config_.format, pending.data(), whole / device::sample_bytes(config_.format)});
    l.lock();
    busy_ = false;
    signal_loop(conn_->loop());
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(whole));
    return true;
  }

  // Under the lock, which it releases while the callback fills the block. False without room.
  bool write_locked(std::unique_lock<Connection>& l, std::vector<float>& out) {
    const size_t writable = pa_stream_writable_size(s_);
    if (writable == static_cast<size_t>(-1) || writable < frame_bytes_) return false;
    const size_t frames = std::min(writable / frame_bytes_, static_cast<size_t>(config_.sample_rate / 100 + 1));
    out.assign(frames * config_.channels, 0.f);
    busy_ = true;
    l.unlock();
    if (out_) out_(out);
    l.lock();
    busy_ = false;
    signal_loop(conn_->loop());
    if (!closed_ && playing_ && good_locked())
      pa_stream_write(s_, out.data(), out.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
    return true;
  }

  uint8_t format_silence() const { return config_.format == SampleFormat::U8 ? 0x80 : 0; }

  std::shared_ptr<Connection> conn_;  // the stream's connection lives as long as the stream
  bool input_;
  StreamConfig config_;
  pa_channel_map device_map_;
  device::InputCallback in_;
  device::OutputCallback out_;
  device::ErrorCallback err_;
  size_t frame_bytes_ = 4;
  pa_stream* s_ = nullptr;
  // Under the loop's lock.
  bool playing_ = false, closed_ = false, busy_ = false, failed_ = false;
  std::string failure_;
  std::thread thread_;
};

// ---------------------------------------------------------------- devices and the host

class PulseDevice final : public device::Device {
 public:
  PulseDevice(std::shared_ptr<Link> link, Endpoint e) : link_(std::move(link)), e_(std::move(e)) {}

  Result<std::string> name() const override { return e_.shown; }
  bool supports_input() const override { return e_.input; }
  bool supports_output() const override { return !e_.input; }
  // The device's own channels and rate, so the server neither resamples nor mixes down: servers
  // mix down differently (PipeWire keeps the power, 3 dB above the average), the recorder averages.
  Result<std::vector<SupportedConfigRange>> supported_input_configs() const override {
    if (!e_.input) return std::vector<SupportedConfigRange>{};
    return std::vector<SupportedConfigRange>{{e_.channels, e_.rate, e_.rate, SampleFormat::F32}};
  }
  Result<std::vector<SupportedConfigRange>> supported_output_configs() const override {
    if (e_.input) return std::vector<SupportedConfigRange>{};
    return std::vector<SupportedConfigRange>{{e_.channels, e_.rate, e_.rate, SampleFormat::F32}};
  }

  Result<std::unique_ptr<device::Stream>> build_input_stream(const StreamConfig& config, device::InputCallback data,
                                                             device::ErrorCallback error) override {
    if (!e_.input) return fail("The device has no input.");
    return build(true, config, std::move(data), nullptr, std::move(error));
  }
  Result<std::unique_ptr<device::Stream>> build_output_stream(const StreamConfig& config, device::OutputCallback data,
                                                              device::ErrorCallback error) override {
    if (e_.input) return fail("The device has no output.");
    return build(false, config, nullptr, std::move(data), std::move(error));
  }

 private:
  Result<std::unique_ptr<device::Stream>> build(bool input, const StreamConfig& config, device::InputCallback in,
                                                device::OutputCallback out, device::ErrorCallback error) {
    // The device outlives a server restart under its name, so its stream goes on the current connection.
    auto conn = link_->connection();
    if (!conn) return std::unexpected(conn.error());
    auto s = std::make_unique<PulseStream>(*conn, input, config, e_.map, std::move(in), std::move(out), std::move(error));
    if (auto r = s->connect(e_.server_name); !r) return std::unexpected(r.error());
    return std::unique_ptr<device::Stream>(std::move(s));
  }

  std::shared_ptr<Link> link_;
  Endpoint e_;
};

// "(hw:1,0)" at the end of a name, as PortAudio named ALSA devices: the card and device numbers.
std::optional<std::pair<std::string, std::string>> alsa_numbers(const std::string& name) {
  const auto open = name.rfind("(hw:");
  if (open == std::string::npos || name.back() != ')') return std::nullopt;
  const std::string inner = name.substr(open + 4, name.size() - open - 5);
  const auto comma = inner.find(',');
  if (comma == std::string::npos) return std::nullopt;
  const std::string card = inner.substr(0, comma), dev = inner.substr(comma + 1);
  auto digits = [](const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(card) || !digits(dev)) return std::nullopt;
  return std::pair{card, dev};
}

class PulseHost final : public device::Host {
 public:
  explicit PulseHost(std::shared_ptr<Link> link) : link_(std::move(link)) {}

  device::DevicePtr default_input_device() override {
    auto snap = snapshot();
    if (!snap) return nullptr;
    for (auto& e : snap->sources)
      if (e.server_name == snap->default_source) return make(e);
    return nullptr;
  }

  device::DevicePtr default_output_device() override {
    auto snap = snapshot();
    if (!snap) return nullptr;
    for (auto& e : snap->sinks)
      if (e.server_name == snap->default_sink) return make(e);
    return nullptr;
  }

  Result<std::vector<device::DevicePtr>> devices() override {
    auto snap = snapshot();
    if (!snap) return std::unexpected(snap.error());
    std::vector<device::DevicePtr> out;
    for (auto& e : snap->sources)
      if (!e.monitor) out.push_back(make(e));
    for (auto& e : snap->sinks) out.push_back(make(e));
    return out;
  }

  // The names the PortAudio host listed on a sound server: its ALSA devices "pulse" and
  // "pipewire" are the server's default source; "<card>: <name> (hw:C,D)" is the source on that
  // ALSA card and device.
  device::DevicePtr input_device_formerly_named(const std::string& name) override {
    if (name == "pulse" || name == "pipewire") return default_input_device();
    const auto hw = alsa_numbers(name);
    if (!hw) return nullptr;
    auto snap = snapshot();
    if (!snap) return nullptr;
    for (auto& e : snap->sources)
      if (!e.monitor && e.alsa_card == hw->first && e.alsa_device == hw->second) return make(e);
    return nullptr;
  }

 private:
  Result<Snapshot> snapshot() {
    auto conn = link_->connection();
    if (!conn) return std::unexpected(conn.error());
    std::lock_guard l(**conn);
    return query(**conn);
  }
  device::DevicePtr make(const Endpoint& e) { return std::make_shared<PulseDevice>(link_, e); }

  std::shared_ptr<Link> link_;
};

}  // namespace

std::shared_ptr<device::Host> audio_host::make_pulse_audio_host(std::string& why) {
  auto link = std::make_shared<Link>();
  auto conn = link->connection();
  if (!conn) {
    why = conn.error().message;
    return nullptr;
  }
  return std::make_shared<PulseHost>(std::move(link));
}

}  // namespace corvale::native
