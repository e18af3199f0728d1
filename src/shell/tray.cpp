/*
 * Keeps the tray's icon name, menu and title in step with the recording state, and turns menu
 * choices into calls and events. Every change builds a whole new menu with build_menu, whose item
 * ids are what handle_tray_menu_event matches. On Linux a TrayTimer thread also renews the menu
 * while a time is shown, and it shares a generation counter with the callers so that it does not
 * overwrite a newer menu.
 */
#include "shell/tray.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/audio.h"
#include "host/app.h"
#include "identity/legacy_cleanup.h"
#include "identity/user_session.h"
#include "shell/app_lifecycle/events.h"
#include "shell/operation_controls.h"
#include "util/log.h"

namespace corvale::resources {
extern const unsigned char corvale_mark_png[];
extern const std::size_t corvale_mark_png_size;
}  // namespace corvale::resources

namespace corvale::tray {
namespace {

auto logger() { return log::get("corvale::shell::tray"); }

using host::MenuItem;

MenuItem version_item(std::string_view version) {
  return MenuItem::item("version", fmt::format("Corvale v{}", version), false);
}
MenuItem show_item() { return MenuItem::item("companion.show", "Show Overlay"); }
MenuItem home_item() { return MenuItem::item("companion.home", "Open Corvale"); }
MenuItem copy_item() { return MenuItem::item("copy_last_scribe", "Copy Last Scribe"); }
MenuItem settings_item() { return MenuItem::item("settings", "Settings...", true, "Cmd+,"); }
MenuItem updates_item() { return MenuItem::item("check_updates", "Check for Updates..."); }
MenuItem quit_item() { return MenuItem::item("quit", "Quit", true, "Cmd+Q"); }
MenuItem separator() { return MenuItem::make_separator(); }

std::string timer_item_text(TrayIconState state, const std::optional<std::string>& timer_text) {
  // A given time wins over the state, so a paused recording with a text also reads "⏱ Recording:
  // 03:07"; "Paused" appears only without one.
  if (timer_text) return fmt::format("⏱ Recording: {}", *timer_text);
  return state == TrayIconState::Paused ? "Paused" : "Recording…";
}

// Panels of Linux desktops seldom show a tray title, so there the menu's timer line itself runs:
// while a menu with a timer text is shown, its line is rebuilt once a second from the
// recording's elapsed time. Every other menu change stops it; a tick that meets a newer menu
// leaves it alone (the generation under `mu`, held while the ticking menu is set).
class TrayTimer {
 public:
  explicit TrayTimer(host::App& app) : app_(app) {}
  ~TrayTimer() {
    {
      // Setting the flag under the lock keeps the thread from missing it between testing its
      // condition and going to sleep. The thread uses the other members, so it is joined before
      // they are destroyed.
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Called before every menu change.
  void follow(TrayIconState state, const std::optional<std::string>& timer_text) {
    std::lock_guard l(mu_);
    // A new generation cancels the second now being waited out and voids a tick that is just
    // working out its text.
    ++generation_;
    ticking_ = timer_text && (state == TrayIconState::Recording || state == TrayIconState::Paused);
    // No wake-up is needed here: a waiting thread comes round within a second, sees the new
    // generation and goes into the untimed wait.
    if (!ticking_) return;
    state_ = state;
    // Starting from the caller's text spares a rebuild when the first tick arrives at the same
    // time.
    shown_ = *timer_text;
    // The thread starts with the first time shown and is then kept for later recordings.
    // std::thread throws system_error when it cannot start; the menu then keeps the time it was
    // given, and the next call tries again.
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error& e) {
        logger()->warn("The tray's recording timer could not start: {}", e.what());
        ticking_ = false;
      }
    }
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock l(mu_);
    while (!stop_) {
      if (!ticking_) {
        cv_.wait(l, [&] { return stop_ || ticking_; });
        continue;
      }
      const uint64_t generation = generation_;
      // True means a stop or a newer generation, so the loop starts over; false means that a full
      // second passed undisturbed.
      if (cv_.wait_for(l, std::chrono::seconds(1), [&] { return stop_ || generation_ != generation; })) continue;
      // The lock is released while the audio manager is asked, so that follow does not have to
      // wait for it. State and generation may change meanwhile, which is why they are tested again
      // after locking.
      l.unlock();
      uint64_t elapsed = 0;
      if (auto audio = app_.try_state<audio::AudioRecordingManager>()) elapsed = audio->elapsed_seconds();
      // 187 seconds give "03:07". Minutes are not folded into hours, so 3725 seconds give "62:05".
      const std::string text = fmt::format("{:02}:{:02}", elapsed / 60, elapsed % 60);
      l.lock();
      if (stop_ || generation_ != generation || text == shown_) continue;
      auto tray = app_.try_state<host::TrayIcon>();
      if (!tray) continue;
      shown_ = text;
      // Set while the lock is held: a newer change has to wait in follow until this is done and
      // sets its own menu afterwards. Without the lock this older menu could land last.
      tray->set_menu(build_menu(state_, text, app_.context().version));
      // change_tray_icon clears the title for every state but Recording, so a tick during a pause
      // must not bring it back.
      if (state_ == TrayIconState::Recording) tray->set_title(text);
    }
  }

  host::App& app_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
  uint64_t generation_ = 0;
  bool ticking_ = false;
  bool stop_ = false;
  TrayIconState state_ = TrayIconState::Idle;
  std::string shown_;
};

}  // namespace

std::string_view to_string(TrayIconState state) {
  switch (state) {
    case TrayIconState::Idle: return "Idle";
    case TrayIconState::Recording: return "Recording";
    case TrayIconState::Paused: return "Paused";
    case TrayIconState::Transcribing: return "Transcribing";
  }
  // Reached only by a value outside the enumerators, which a cast can produce; build_menu answers
  // such a value with an empty menu.
  return "Idle";
}

// The span only points at data linked into the program, so it stays valid and nothing has to be
// freed.
std::span<const uint8_t> brand_mark_png() { return {resources::corvale_mark_png, resources::corvale_mark_png_size}; }

Result<std::shared_ptr<const host::Image>> brand_mark_image() {
  // Decoded once, at the first call, and concurrent first calls wait for it. A failure is kept as
  // well, so later calls return the same error without another try.
  static const Result<std::shared_ptr<const host::Image>> image = [&]() -> Result<std::shared_ptr<const host::Image>> {
    auto decoded = host::decode_png(brand_mark_png());
    if (!decoded) return fail("failed to set icon: {}", decoded.error().message);
    return std::make_shared<const host::Image>(std::move(*decoded));
  }();
  return image;
}

std::vector<MenuItem> build_menu(TrayIconState state, const std::optional<std::string>& timer_text,
                                 std::string_view version) {
  switch (state) {
    case TrayIconState::Idle:
      return {version_item(version), show_item(),     home_item(),    separator(), copy_item(),
              separator(),           settings_item(), updates_item(), separator(), quit_item()};
    case TrayIconState::Recording:
    case TrayIconState::Paused: {
      // Pausing changes only the wording. The id "companion.pause" is the same for both labels, so
      // its handler has to find out which of the two is meant.
      bool paused = state == TrayIconState::Paused;
      return {MenuItem::item("timer", timer_item_text(state, timer_text), false),
              separator(),
              MenuItem::item("done", "✓ Done Recording"),
              MenuItem::item("companion.pause", paused ? "Resume visit" : "Pause visit"),
              show_item(),
              MenuItem::item("cancel", "Cancel Recording"),
              separator(),
              settings_item(),
              updates_item(),
              separator(),
              quit_item()};
    }
    case TrayIconState::Transcribing:
      return {MenuItem::item("status", "⏳ Transcribing...", false),
              separator(),
              MenuItem::item("cancel", "Cancel"),
              separator(),
              settings_item(),
              updates_item(),
              separator(),
              quit_item()};
  }
  return {};
}

Result<> create_tray_icon(host::App& app) {
  // Decoded when a desktop first shows the icon: a headless run never loads the PNG library.
  auto tray = host::TrayIcon::create(host::TrayIcon::Options{
      .icon = nullptr,
      .icon_source = []() -> std::shared_ptr<const host::Image> {
        auto image = brand_mark_image();
        if (!image) {
          logger()->error("{}", image.error().message);
          return nullptr;
        }
        return *image;
      },
      .icon_name = std::string(to_string(TrayIconState::Idle)),
      .icon_as_template = false,
      .menu_on_left_click = true,
      .on_menu_event = handle_tray_menu_event,
  });
  if (!tray) return std::unexpected(tray.error());
  // From here on the icon can be found as managed state. Before that, or after a failed creation,
  // change_tray_icon and update_tray_menu_with_timer return without doing anything.
  app.manage(*tray);
  if (app.platform() == host::Platform::Sim) host::add_tray_sim_verbs(app);
  return {};
}

void change_tray_icon(host::App& app, TrayIconState state) {
  auto tray = app.try_state<host::TrayIcon>();
  if (!tray) return;
  // The dictation flow's timer keeps the title up to date while recording.
  if (state != TrayIconState::Recording) tray->set_title(std::nullopt);
  // The picture is the brand mark in every state; the name says which state it shows.
  tray->set_icon_name(std::string(to_string(state)));
  // Passing no time also stops the Linux timer, until a later update brings a time again.
  update_tray_menu_with_timer(app, state, std::nullopt);
}

void update_tray_menu_with_timer(host::App& app, TrayIconState state, std::optional<std::string> timer_text) {
  auto tray = app.try_state<host::TrayIcon>();
  if (!tray) return;
  if (app.platform() == host::Platform::Linux) {
    auto timer = app.try_state<TrayTimer>();
    // Created only when a time is first shown, so a run without a recording has no timer object
    // and no thread.
    if (!timer && timer_text) {
      app.manage(std::make_shared<TrayTimer>(app));  // a racing first recording keeps the first
      timer = app.try_state<TrayTimer>();
    }
    // Must come before set_menu below: once follow has returned, no tick of an older generation
    // can set a menu, so the one set here is not overwritten by a stale one.
    if (timer) timer->follow(state, timer_text);
  }
  tray->set_menu(build_menu(state, timer_text, app.context().version));
  tray->set_icon_name(std::string(to_string(state)));
  tray->set_icon_as_template(false);
}

// The events sent here carry fixed payloads, which always serialise: their results are dropped.
void handle_tray_menu_event(host::App& app, const std::string& id) {
  using user_session::UserSession;
  if (id == "quit") {
    // Checked before the clean-up, so temporary files are not touched while a recording is
    // current.
    auto session = app.try_state<UserSession>();
    if (session && session->recording_context()) {
      app_lifecycle::show_main_window(app);
      app.emit_best_effort("active-visit-before-quit", nullptr);
      return;
    }
    // A missing data folder is carried as an error in the same result as a failed clean-up. Either
    // one is logged, and neither keeps the application from quitting.
    auto data_dir = app.data_dir();
    auto cleaned =
        data_dir ? legacy_cleanup::cleanup_all_temp(*data_dir) : Result<>(std::unexpected(data_dir.error()));
    if (!cleaned) logger()->error("Failed to clean temporary files on quit: {}", cleaned.error().message);
    app.request_exit(0);
  } else if (id == "settings") {
    app_lifecycle::show_main_window(app);
    app.emit_best_effort("navigate-to-section", "general");
  } else if (id == "check_updates") {
    app_lifecycle::show_main_window(app);
    app.emit_best_effort("check-for-updates", nullptr);
  } else if (id == "cancel") {
    operation_controls::cancel_current_operation(app);
  } else if (id == "done") {
    operation_controls::finish_recording(app);
  } else if (id == "copy_last_scribe") {
    if (auto copied = operation_controls::copy_last_scribe(app); !copied)
      logger()->warn("Could not copy last note: {}", copied.error().message);
  }
  // The companion serves its own ids through the application-wide menu handler.
}

}  // namespace corvale::tray
