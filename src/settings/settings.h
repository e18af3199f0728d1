#pragma once
// The user's preferences: the AppSettings record, its two JSON forms, and its life in the
// key-value store file "settings_store.json".
//
// Nobody caches the record: every reader asks the store for a fresh copy. A change is a read, an
// edit and a write of the whole record; update_settings() runs that sequence under one process-wide
// lock so that two writers cannot lose each other's change. Lock order: the settings lock first,
// then the store's own lock (taken inside SettingsStore::get/set). A mutator passed to
// update_settings() must not call update_settings(), write_settings() or
// load_or_create_app_settings() itself.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "audio_toolkit/dictation_format/macros.h"
#include "util/clock.h"
#include "util/result.h"

namespace corvale::settings {

enum class OverlayPosition { None, Top, Bottom };
enum class OverlayVisibility { Always, RecordingOnly, Hidden };
enum class ModelUnloadTimeout { Never, Immediately, Min2, Min5, Min10, Min15, Hour1, Sec5 };

std::string_view to_string(OverlayPosition v);
std::string_view to_string(OverlayVisibility v);
std::string_view to_string(ModelUnloadTimeout v);
// Exact, case-sensitive match of the lower-case names; anything else is nullopt.
std::optional<OverlayPosition> parse_overlay_position(std::string_view text);
std::optional<OverlayVisibility> parse_overlay_visibility(std::string_view text);
std::optional<ModelUnloadTimeout> parse_model_unload_timeout(std::string_view text);

// One global shortcut. It is kept in AppSettings::bindings under its id.
struct ShortcutBinding {
  std::string id;
  std::string name;
  std::string description;
  std::string default_binding;
  std::string current_binding;
  bool operator==(const ShortcutBinding&) const = default;
};

using audio_toolkit::dictation_format::DictationMacro;

struct OverlayLocation {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const OverlayLocation&) const = default;
};

// Declaration order is the order of the members in JSON replies; the field table in settings.cpp
// lists them in the same order and is the only place that reads or writes them as JSON.
struct AppSettings {
  std::map<std::string, ShortcutBinding> bindings;
  bool push_to_talk = false;
  bool audio_feedback = false;
  bool start_hidden = false;
  bool ai_scribe_enabled = true;
  std::string ai_scribe_default_template = "SOAP Note (Standard)";
  std::string selected_model;
  bool always_on_microphone = false;  // retired; always false once read or written
  std::optional<std::string> selected_microphone;
  std::optional<std::string> selected_output_device;
  bool system_audio_enabled = false;
  bool translate_to_english = false;
  std::string selected_language = "auto";
  OverlayPosition overlay_position = OverlayPosition::Bottom;
  OverlayVisibility overlay_visibility = OverlayVisibility::Always;
  std::optional<OverlayLocation> overlay_location;
  bool debug_mode = false;
  std::vector<std::string> custom_words;
  std::vector<DictationMacro> dictation_macros;  // defaults: the ten built-in macros
  std::string dictation_mode = "smart";
  std::string medical_specialty = "general";
  ModelUnloadTimeout model_unload_timeout = ModelUnloadTimeout::Never;
  double word_correction_threshold = 0.18;
  bool streaming_mode_enabled = false;
  uint64_t streaming_chunk_size_ms = 2000;
  uint64_t streaming_overlap_ms = 200;
  float streaming_confidence_threshold = 0.7f;
  uint64_t streaming_paste_delay_ms = 100;
  std::string streaming_quality_preset = "balanced";
  bool background_processing_enabled = true;
  bool privacy_mode_enabled = false;
  std::string privacy_model_filename = "Llama-3.2-3B-Instruct-Q4_K_M.gguf";
  bool rich_text_enabled = true;
  bool compatibility_paste_enabled = false;

  bool operator==(const AppSettings&) const = default;
};

// ---------------------------------------------------------------- defaults

// The default combination of the "transcribe" binding: "option+space" (Alt+Space), unless the
// program chose the platform's own at start (set_default_shortcut, before any settings are read).
// On Linux that is kLinuxDefaultShortcut: Alt+Space opens the window menu of the common desktops.
inline constexpr std::string_view kDefaultShortcut = "option+space";
inline constexpr std::string_view kLinuxDefaultShortcut = "ctrl+alt+space";
void set_default_shortcut(std::string_view text);
std::string default_shortcut();
ShortcutBinding default_transcribe_binding();
AppSettings get_default_settings();

std::string default_dictation_mode();
std::string default_medical_specialty();
std::string default_selected_language();
std::string default_privacy_model_filename();
std::string default_streaming_quality_preset();
std::string default_ai_scribe_default_template();

// Trims Unicode white space, lower-cases ASCII letters; "raw" and "verbatim" stay, anything else
// (the empty text too) is "smart".
std::string normalize_dictation_mode(std::string_view mode);

// ---------------------------------------------------------------- JSON forms

// The reply form: members in declaration order, the f32 threshold in the shortest text that reads
// back to the same f32 (0.7).
nlohmann::ordered_json to_reply_json(const AppSettings& s);
std::string to_json_text(const AppSettings& s);
// The stored form: every object's members sorted by key, the f32 threshold as the f64 of the same
// value (0.699999988079071).
nlohmann::json to_store_json(const AppSettings& s);

// Reads an object (or an array of the values in declaration order). Unknown keys are skipped,
// missing keys other than bindings, push_to_talk and audio_feedback take their defaults, and any
// ill-typed value makes the whole record unreadable. The error names the key, never its value.
Result<AppSettings> settings_from_json(const nlohmann::json& value);

// What a stored record lost when it was read leniently: the keys whose value could not be read
// (or were missing though required) and took their defaults, and the list entries dropped from
// lists that were otherwise kept. `unreadable` is set when the value was no record at all.
struct SettingsRepair {
  std::vector<std::string> reset_keys;  // record keys; "bindings/<id>" for one binding
  size_t dropped_words = 0;
  size_t dropped_macros = 0;
  bool unreadable = false;
  bool empty() const { return reset_keys.empty() && dropped_words == 0 && dropped_macros == 0 && !unreadable; }
};

struct LenientRead {
  AppSettings settings;
  SettingsRepair repair;
};

// Reads what it can, so that one ill-typed value never costs the user every other preference:
// a member that cannot be read takes its default, a custom word or a macro that cannot be read is
// dropped from its list, a binding that cannot be read is dropped ("transcribe" takes the default
// binding). Unknown keys are skipped. A value that is neither an object nor an array of at most
// 34 elements gives the defaults, marked unreadable.
LenientRead settings_from_json_lenient(const nlohmann::json& value);

// The one message the main window shows after a start-up that repaired the stored record: which
// settings were reset and where the old file was kept.
std::string repair_notice(const SettingsRepair& repair, const std::filesystem::path& old_file);

nlohmann::ordered_json binding_to_json(const ShortcutBinding& b);

// The record's 34 keys in declaration order: the members of both JSON forms, the positions of the
// array form.
std::span<const std::string_view> record_keys();

// ---------------------------------------------------------------- the store

// The key-value store that holds "settings_store.json": one shared in-memory map per file, each
// get and set atomic under the store's own lock, saved to disk by the store itself. Errors mean the
// store could not be opened and carry the store's own text.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  virtual Result<std::optional<nlohmann::json>> get(std::string_view key) = 0;
  virtual Result<> set(std::string_view key, nlohmann::json value) = 0;
  // Where the store's file lies; unreadable records are copied beside it.
  virtual std::filesystem::path file_path() const = 0;
};

inline constexpr std::string_view kStoreFileName = "settings_store.json";

// The first open at set-up: a failure here ends the process with this error.
Result<> open_store(SettingsStore& store);

// The stored record read leniently (settings_from_json_lenient), or the defaults when none is
// stored or the store fails. Writes nothing. always_on_microphone reads false.
AppSettings get_settings(SettingsStore& store);
// Stores the whole record (always_on_microphone forced off). A store failure is logged.
void write_settings(SettingsStore& store, AppSettings s);

// Reads, lets `change` edit the record and writes it back, all under the settings lock. When
// `change` fails nothing is written and its error is returned. Returns the record as written.
Result<AppSettings> update_settings(SettingsStore& store, const std::function<Result<>(AppSettings&)>& change);

std::map<std::string, ShortcutBinding> get_bindings(SettingsStore& store);
std::optional<ShortcutBinding> get_stored_binding(SettingsStore& store, std::string_view id);

// Start-up: stores the defaults when nothing is stored. A record that needed repair (any value
// that could not be read) is first saved beside the store file as
// "settings_store.unreadable-<UTC time>.json" and then replaced by what could be read, the rest at
// its defaults; `notice` (when given) then receives the repair_notice. Without a copy the stored
// record is left as it is for this run. Then pins the streaming parameters, clears the retired
// microphone switch, brings each numeric setting into its range and caps the custom words
// (cap_custom_words), and writes back only when any of that changed.
AppSettings load_or_create_app_settings(SettingsStore& store, util::Clock& clock = util::system_clock(),
                                        std::optional<std::string>* notice = nullptr);

// Pins the five streaming parameters; true when any of them changed.
bool normalize_streaming_settings(AppSettings& s);

bool is_autostart_cleanup_completed(SettingsStore& store);
Result<> mark_autostart_cleanup_completed(SettingsStore& store);

// ---------------------------------------------------------------- value checks of the commands

// "none", "top" and "bottom" exactly; any other text is logged and taken as bottom.
OverlayPosition overlay_position_from_text(std::string_view text);
// Stores the visibility; a visible overlay cannot keep the "none" position.
void apply_overlay_visibility(AppSettings& s, OverlayVisibility v);
// The ranges of the numeric settings (docs/settings.md). A command refuses a value outside its
// range with "{what} must be between {min} and {max}"; a record read from the store has each
// value brought to the nearer end of its range.
struct NumericRange {
  double min, max;
};
inline constexpr NumericRange kWordCorrectionThresholdRange{0.0, 1.0};
inline constexpr NumericRange kStreamingChunkSizeMsRange{250, 30000};
inline constexpr NumericRange kStreamingOverlapMsRange{0, 5000};
inline constexpr NumericRange kStreamingConfidenceThresholdRange{0.0, 1.0};
inline constexpr NumericRange kStreamingPasteDelayMsRange{0, 10000};
// True when any value was moved into its range.
bool clamp_numeric_settings(AppSettings& s);

Result<double> word_correction_threshold_from_arg(double value);
Result<uint64_t> streaming_chunk_size_from_arg(uint64_t value);
Result<uint64_t> streaming_paste_delay_from_arg(uint64_t value);
// The f32 threshold of a command argument, in its range.
Result<float> streaming_confidence_threshold_from_arg(double value);

// The custom-word list's bounds, for the command and for a record read at start.
inline constexpr size_t kMaxCustomWords = 5000;
inline constexpr size_t kMaxCustomWordBytes = 256;
// Keeps the first kMaxCustomWords words of at most kMaxCustomWordBytes bytes each; answers the
// words left out, in order.
std::vector<std::string> cap_custom_words(AppSettings& s);

}  // namespace corvale::settings
