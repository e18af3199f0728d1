#pragma once
// The EMR bridge: Smart Pull scans the outside window the clinician was using (a medical record,
// often in a browser) through Accessibility into a snapshot of its visible text and up to 40
// labelled writable fields; Smart Push later writes a note's sections into those same live
// fields. The live elements of the last three scans are kept in memory under their snapshot ids.
//
// Owner: one EmrBridge, managed state made by the set-up step; the EMR commands reach it through
// the registry (commands/emr.h). Both operations block (budgets and sleeps up to about a second
// per push); they run on the runtime's blocking pool, any number at once.
//
// Locks: the store's mutex is held only to evict and insert, or to copy out what a push needs;
// no Accessibility, clipboard or keyboard call happens under it. One process-wide push lock is
// held from a push's activation of its chart through its clipboard save to the restore, so that
// two pushes never interleave their activations, clipboard writes and keystrokes (one could
// paste the other's text into the wrong chart).
//
// Time: every budget, deadline and sleep goes through the clock given at construction.
//
// Privacy: chart titles carry patient names. Nothing here logs titles, labels, values or visible
// text (counts, lengths, roles and pids only); secure text fields are never read, reported or
// written.
//
// Errors, exactly:
//   scan: kScanNotTrusted, kNoExternalWindow, kCannotAttach, "Couldn't read a visible window from
//         {app}. Make sure the chart window is open and not minimized."
//   push (refusals): kPushNotTrusted, kStateUnavailable (the commands answer it when no bridge is
//         managed, commands/emr.cpp), kSnapshotExpired
//   push (stops, as abortedReason): kTargetChanged, kCouldNotFocus, kNotFront, "EMR window changed
//         to \"{live title}\". Stopped to avoid writing into the wrong chart."; during the fills
//         kFocusLeft.
//   push (one fill failed): kFieldGone, kNotFocused (the chart's focus is not in the field after
//         focusing it: nothing is pasted), kNoCaretAtEnd (an append could not place the caret),
//         the clipboard and key failures.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "emr/emr_bridge.h"
#include "host/platform.h"
#include "native/accessibility.h"
#include "util/clock.h"
#include "util/result.h"

namespace corvale::emr_bridge {

// These two name the platform's accessibility switch: picked by the bridge's platform.
inline constexpr host::PlatformText kScanNotTrusted{
    "ACCESSIBILITY_NOT_GRANTED: Enable Accessibility for Corvale in System Settings to read and fill EMR windows.",
    "ACCESSIBILITY_NOT_GRANTED: Turn on the desktop's accessibility support (AT-SPI) for Corvale to read and fill EMR "
    "windows."};
inline constexpr host::PlatformText kPushNotTrusted{
    "ACCESSIBILITY_NOT_GRANTED: Enable Accessibility for Corvale in System Settings.",
    "ACCESSIBILITY_NOT_GRANTED: Turn on the desktop's accessibility support (AT-SPI) for Corvale."};
inline constexpr std::string_view kNoExternalWindow =
    "No active EMR or browser window found behind Corvale. Click your EMR window first and try again.";
inline constexpr std::string_view kCannotAttach = "Could not attach to the target application window.";
inline constexpr std::string_view kStateUnavailable = "EMR bridge state unavailable";
inline constexpr std::string_view kSnapshotExpired =
    "EMR window snapshot expired. Rescan the EMR window and try again.";
inline constexpr std::string_view kTargetChanged = "Target window changed since scan. Rescan before pushing.";
inline constexpr std::string_view kCouldNotFocus = "Couldn't focus the target EMR window. Make sure it is still open.";
inline constexpr std::string_view kNotFront =
    "The EMR window didn't come to the front. Click the EMR window and try again.";
inline constexpr std::string_view kFocusLeft = "Focus left the EMR window mid-push. Remaining fields were skipped.";
inline constexpr std::string_view kFocusChanged = "Focus changed during push";
inline constexpr std::string_view kFieldGone = "Field no longer available in snapshot";
inline constexpr std::string_view kNotFocused = "Could not focus the field; nothing was pasted.";
inline constexpr std::string_view kNoCaretAtEnd =
    "Could not put the caret after the field's text; nothing was pasted.";

// Limits of one scan.
inline constexpr size_t kMaxElements = 700;
inline constexpr std::chrono::milliseconds kScanTimeBudget{650};
inline constexpr uint32_t kMaxDepth = 18;
inline constexpr size_t kMaxFields = 40;
inline constexpr size_t kMaxStored = 3;

// One reference to a desktop element: made from a call that hands out a reference (adopt), or
// taking a new one (retain); copies take another; destruction gives it back.
class OwnedAx {
 public:
  OwnedAx() = default;
  static OwnedAx adopt(native::AxElement element) { return OwnedAx(element); }
  static OwnedAx retain(native::AxElement element);
  OwnedAx(const OwnedAx& other);
  OwnedAx& operator=(const OwnedAx& other);
  OwnedAx(OwnedAx&& other) noexcept : element_(std::exchange(other.element_, {})) {}
  OwnedAx& operator=(OwnedAx&& other) noexcept;
  ~OwnedAx();

  native::AxElement get() const { return element_; }
  explicit operator bool() const { return static_cast<bool>(element_); }

 private:
  explicit OwnedAx(native::AxElement element) : element_(element) {}
  void reset();
  native::AxElement element_{};
};

// The attribute as text; none when the read fails, the value is missing or not a string.
std::optional<std::string> copy_string_attr(native::AxElement element, std::string_view attribute);
// The application's "AXFocusedWindow"; none when the read fails or gives no element.
std::optional<OwnedAx> copy_element_attr(native::AxElement application);
// The non-null elements of a list attribute ("AXChildren", "AXWindows"), in order; empty on failure.
std::vector<OwnedAx> copy_children_attr(native::AxElement element, std::string_view attribute);

struct StoredField {
  EmrField field = {};
  OwnedAx element = {};
  bool value_settable = false;  // AXValue said it can be set at scan time
};

struct StoredSnapshot {
  std::string window_title = {};
  std::string app_name = {};  // its titles may carry this name appended
  std::chrono::steady_clock::time_point captured = {};
  uint64_t sequence = 0;  // breaks ties of `captured`: scans in one clock tick evict in order
  std::unordered_map<std::string, StoredField> fields = {};
  int32_t pid = 0;
};

class EmrBridge {
 public:
  // Built by its constructor, not by create(Deps): it takes nothing from the application or
  // another manager but the platform its messages name; the clock, the system's unless a test
  // passes one, is its only seam.
  explicit EmrBridge(util::Clock& clock = util::system_clock(), host::Platform platform = host::Platform::Sim)
      : clock_(clock), platform_(platform) {}

  Result<EmrWindowSnapshot> capture_snapshot();
  Result<EmrPushResult> push_fields(const std::string& snapshot_id, const std::string& expected_window_title,
                                    const std::vector<EmrFieldFill>& fills);

  // The ids held now (for tests and diagnostics).
  std::vector<std::string> stored_ids() const;

 private:
  struct FillOutcome {
    std::string status;  // "filled", "pasted", "failed", "skipped"
    std::string method;  // "ax_value", "clipboard_paste", "none"
    std::optional<std::string> error;
  };

  void store(const EmrWindowSnapshot& snapshot, std::unordered_map<std::string, StoredField> fields);
  // The chart's application activated and in front, its window still the scanned one; else why not.
  std::optional<std::string> bring_to_front(int32_t pid, const std::string& expected_window_title,
                                            const std::string& stored_title, const std::string& app_name);
  // One fill: its value set where the field takes it, else pasted into the focused field.
  FillOutcome fill_field(int32_t pid, const EmrFieldFill& fill, const StoredField& field);
  FillOutcome paste_into(int32_t pid, const EmrFieldFill& fill, const StoredField& field,
                         const std::string& normalized, const std::string& plain);
  bool focus_settles_on(int32_t pid, native::AxElement element);
  Result<> paste_clipboard(int32_t pid, const std::function<Result<>()>& write,
                           const std::function<void()>& before_keys = {});

  util::Clock& clock_;
  const host::Platform platform_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, StoredSnapshot> snapshots_;  // guarded by mu_
  uint64_t next_sequence_ = 0;                                 // guarded by mu_
};

}  // namespace corvale::emr_bridge
