/*
 * Plays short cue sounds without holding up the caller. A cue takes the resource directory and
 * settings store from the app on the calling thread, then request checks the setting and starts a
 * detached, counted thread. That thread takes g_playback_lock, checks its generation, resolves the
 * path and calls play_audio_file, which converts the whole sound to the device's layout and then
 * blocks until the stream has taken it all or reported an error. The count under g_threads_mu lets
 * wait_until_quiet see when the detached threads have ended.
 */
#include "audio/audio_feedback.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio_toolkit/audio/device.h"
#include "host/app.h"
#include "settings/settings_store.h"
#include "util/log.h"
#include "util/sound_file.h"

namespace corvale::audio_feedback {
namespace device = audio_toolkit::audio::device;
namespace fs = std::filesystem;
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("corvale::audio::audio_feedback"); }

std::mutex g_playback_lock;  // PLAYBACK_LOCK: held by a player for the whole of one sound

std::mutex g_threads_mu;
std::condition_variable g_threads_cv;
int g_threads = 0;

std::mutex g_observer_mu;
std::function<void(const std::string&)> g_observer;

// What a cue thread needs, without the app handle.
struct CueContext {
  fs::path resource_dir;
  std::shared_ptr<settings::SettingsStore> store;  // none: the default settings
};

settings::AppSettings read_settings(const CueContext& ctx) {
  return ctx.store ? settings::get_settings(*ctx.store) : settings::AppSettings{};
}

CueContext context_of(host::App& app) {
  auto store = settings::app_store(app);
  return {app.resource_dir(), store ? *store : nullptr};
}

// Runs fn on a new thread that is counted until it ends. A thread the system refuses is logged
// and its sound is dropped.
void spawn_counted(std::function<void()> fn) {
  {
    // Counted before the thread exists, so a wait_until_quiet right after a request cannot see
    // zero while the thread is still starting.
    std::lock_guard l(g_threads_mu);
    ++g_threads;
  }
  auto done = [] {
    {
      std::lock_guard l(g_threads_mu);
      --g_threads;
    }
    g_threads_cv.notify_all();
  };
  try {
    std::thread([fn = std::move(fn), done] {
      fn();
      done();
    }).detach();
  } catch (const std::system_error& e) {
    logger()->error("Failed to start a feedback sound thread: {}", e.what());
    // The thread never ran, so its count is taken back here; otherwise wait_until_quiet could not
    // reach zero again.
    done();
  }
}

void request(CueContext ctx, std::string relative_path, std::optional<uint64_t> generation) {
  if (!read_settings(ctx).audio_feedback) return;
  spawn_counted([ctx = std::move(ctx), relative_path = std::move(relative_path), generation] {
    // The lock comes before the generation check. A start cue may queue behind another sound, and
    // a check made before the wait would miss a stop requested meanwhile.
    std::lock_guard playing(g_playback_lock);
    if (generation && cue_generation().load() != *generation) return;
    auto path = resolve_resource(ctx.resource_dir, relative_path);
    if (!path) {
      logger()->error("Failed to resolve audio file path '{}': {}", relative_path, path.error().message);
      return;
    }
    // Settings are read again here, after the wait, so the device choice is not the one from the
    // time of the request.
    const auto device_name = read_settings(ctx).selected_output_device;
    {
      // The observer runs with both this lock and the playback lock held, so it must not call
      // set_playback_observer, which takes the same non-recursive mutex.
      std::lock_guard l(g_observer_mu);
      if (g_observer) g_observer(relative_path);
    }
    if (auto r = play_audio_file(*path, device_name); !r)
      logger()->error("Failed to play sound '{}': {}", relative_path, r.error().message);
  });
}

using sound_file::SoundFile;

Result<SoundFile> decode(const fs::path& path) {
  auto sound = sound_file::read_sound_file(path);
  if (!sound) return fail("{}: {}", path.string(), sound.error().message);
  return sound;
}

// The sound in the stream's layout: frames linearly interpolated to the rate, channels mapped by
// repeating the last one (mono fills every channel).
std::vector<float> convert(const SoundFile& d, uint32_t rate, uint16_t channels) {
  const size_t in_frames = d.samples.size() / d.channels;
  // The product is formed in 64 bits so that frames times rate does not overflow. 4 frames at
  // 24000 Hz become 4 * 48000 / 24000 = 8 frames at 48000 Hz.
  const size_t out_frames =
      in_frames == 0 ? 0 : static_cast<size_t>((static_cast<uint64_t>(in_frames) * rate) / d.rate);
  std::vector<float> out(out_frames * channels);
  for (size_t f = 0; f < out_frames; ++f) {
    // Doubling the rate, output frame 3 lies at 1.5, halfway between input frames 1 and 2. Output
    // frame 7 of a 4-frame sound lies at 3.5, where j is held at 3 and the last frame repeats.
    const double pos = static_cast<double>(f) * d.rate / rate;
    const size_t i = static_cast<size_t>(pos);
    const double t = pos - static_cast<double>(i);
    const size_t j = std::min(i + 1, in_frames - 1);
    for (uint16_t c = 0; c < channels; ++c) {
      // Stereo on a six-channel device reads sources 0, 1, 1, 1, 1, 1. On a mono device only
      // channel 0 is used; nothing is mixed down.
      const uint16_t src = std::min<uint16_t>(c, static_cast<uint16_t>(d.channels - 1));
      const float a = d.samples[i * d.channels + src];
      const float b = d.samples[j * d.channels + src];
      out[f * channels + c] = static_cast<float>(a + t * (b - a));
    }
  }
  return out;
}

}  // namespace

std::atomic<uint64_t>& cue_generation() {
  static std::atomic<uint64_t> generation{0};
  return generation;
}

void play_recording_start_sound(host::App& app) {
  // The increment answers the new value atomically, so two simultaneous requests cannot share a
  // generation.
  const uint64_t generation = ++cue_generation();
  auto ctx = context_of(app);
  spawn_counted([ctx = std::move(ctx), generation]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // This check saves starting a player for a stale cue; the generation is passed on because it
    // can still go stale while waiting for the lock. A player started by request is counted before
    // this thread's count is given back, so the total does not dip to zero between them.
    if (cue_generation().load() == generation) request(std::move(ctx), kStartSound, generation);
  });
}

void play_recording_stop_sound(host::App& app) {
  ++cue_generation();
  // Without a generation the stop cue is not dropped when a newer cue follows; it just waits its
  // turn.
  play_sound_for_generation(app, kStopSound, std::nullopt);
}

void play_sound_for_generation(host::App& app, const std::string& relative_path, std::optional<uint64_t> generation) {
  request(context_of(app), relative_path, generation);
}

Result<fs::path> resolve_resource(const fs::path& resource_dir, const std::string& relative_path) {
  fs::path rel(relative_path);
  if (rel.empty() || rel.is_absolute()) return fail("not a relative resource path");
  auto it = rel.begin();
  // Only one leading "resources" is removed, since resource_dir already stands for it:
  // "resources/rec_start.wav" gives resource_dir / "rec_start.wav". The bare word "resources"
  // leaves nothing and is refused below.
  if (it != rel.end() && *it == "resources") ++it;
  fs::path inside;
  for (; it != rel.end(); ++it) {
    if (*it == "..") return fail("a resource path may not leave the resource directory");
    inside /= *it;
  }
  if (inside.empty()) return fail("not a relative resource path");
  return resource_dir / inside;
}

Result<> play_audio_file(const fs::path& path, const std::optional<std::string>& output_device) {
  auto host = device::default_host();
  device::DevicePtr dev;
  if (output_device && *output_device != "Default") {
    auto all = host->devices();
    if (!all) return std::unexpected(all.error());
    for (auto& d : *all) {
      if (!d->supports_output()) continue;
      auto name = d->name();
      // An unreadable name met before a match ends the call with its error, whereas a name that is
      // simply absent falls back to the default device.
      if (!name) return std::unexpected(name.error());
      if (*name == *output_device) {
        dev = d;
        break;
      }
    }
    if (!dev) logger()->debug("Device '{}' not found, using default device", *output_device);
  }
  if (!dev) dev = host->default_output_device();
  if (!dev) return fail("No output device is available");

  auto decoded = decode(path);
  if (!decoded) return std::unexpected(decoded.error());
  auto ranges = dev->supported_output_configs();
  if (!ranges) return std::unexpected(ranges.error());
  if (ranges->empty()) return fail("The output device offers no configuration");
  const auto& range = ranges->front();
  // The first range offered decides the layout. A 44100 Hz sound on a range of 48000 to 96000 Hz
  // is clamped to 48000, and convert makes up the difference.
  const device::StreamConfig config{range.channels,
                                    std::clamp(decoded->rate, range.min_sample_rate, range.max_sample_rate),
                                    device::SampleFormat::F32};
  const auto sound = convert(*decoded, config.sample_rate, config.channels);

  struct Playback {
    std::mutex mu;
    std::condition_variable cv;
    size_t position = 0;
    bool finished = false;
    std::optional<std::string> error;
  };
  auto pb = std::make_shared<Playback>();
  auto stream = dev->build_output_stream(
      config,
      [pb, &sound](std::span<float> out) {
        std::lock_guard l(pb->mu);
        // The inner min keeps the unsigned subtraction from wrapping. With 100 samples left and a
        // buffer of 256, n is 100 and the other 156 are silence; an empty sound finishes on the
        // first call.
        const size_t n = std::min(out.size(), sound.size() - std::min(pb->position, sound.size()));
        std::copy_n(sound.begin() + static_cast<std::ptrdiff_t>(pb->position), n, out.begin());
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), 0.f);
        pb->position += n;
        if (pb->position >= sound.size() && !pb->finished) {
          pb->finished = true;
          pb->cv.notify_all();
        }
      },
      [pb](const std::string& message) {
        std::lock_guard l(pb->mu);
        pb->error = message;
        pb->cv.notify_all();
      });
  if (!stream) return std::unexpected(stream.error());
  // If play fails, the return destroys the stream before `sound`, because locals go in reverse
  // order of declaration and the callback refers to `sound`.
  if (auto r = (*stream)->play(); !r) return r;
  std::optional<std::string> error;
  {
    std::unique_lock l(pb->mu);
    // The flags are tested under the mutex, so a callback that finishes before this wait begins is
    // not missed.
    pb->cv.wait(l, [&] { return pb->finished || pb->error; });
    error = pb->error;
  }
  stream->reset();  // joins the stream's thread before `sound` goes away
  if (error) return fail(*error);
  return {};
}

bool wait_until_quiet(std::chrono::milliseconds limit) {
  std::unique_lock l(g_threads_mu);
  return g_threads_cv.wait_for(l, limit, [] { return g_threads == 0; });
}

void set_playback_observer(std::function<void(const std::string&)> observer) {
  // Waits for an observer call in progress; an empty function turns observing off.
  std::lock_guard l(g_observer_mu);
  g_observer = std::move(observer);
}

}  // namespace corvale::audio_feedback
