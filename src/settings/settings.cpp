/*
 * Turns the settings record into JSON and back, repairs damaged stored records and guards changes
 * to the store. A table pairs each JSON key with a member and its codec; strict reading, lenient
 * reading and both written forms walk that same table. At start-up load_or_create_app_settings
 * reads leniently, sets aside what it cannot keep, pins and clamps numbers and writes the result
 * back; later reads repeat the repair in memory only. Writers of the record hold one mutex, and
 * update_settings holds it across read, change and write.
 */
#include "settings/settings.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/chrono.h>
#include <nlohmann/json.hpp>

#include "audio_toolkit/dictation_format/macro_json.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/unicode.h"

namespace corvale::settings {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kSettingsKey = "settings";
constexpr std::string_view kAutostartKey = "autostart_cleanup_v1";

std::shared_ptr<spdlog::logger> logger() { return log::get("corvale::settings::settings"); }

// One lock for every read-modify-write of the record in this process.
std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}

// The position in the array is the numeric value of the enumerator, both in parsing and in
// writing. Reordering names without the same change to the enum would give stored records another
// meaning, and renaming one would make the old spelling unreadable.
constexpr std::array<std::string_view, 3> kOverlayPositions = {"none", "top", "bottom"};
constexpr std::array<std::string_view, 3> kOverlayVisibilities = {"always", "recording_only", "hidden"};
// Not sorted by duration, sec5 being last, since the index has to match the enumerator.
constexpr std::array<std::string_view, 8> kUnloadTimeouts = {"never", "immediately", "min2",  "min5",
                                                             "min10", "min15",       "hour1", "sec5"};

template <class E, size_t N>
std::optional<E> parse_enum(const std::array<std::string_view, N>& names, std::string_view text) {
  // The match is exact and case-sensitive: in kOverlayPositions "top" is found at index 1 and
  // becomes the enumerator with value 1, while "Top" gives nullopt.
  for (size_t i = 0; i < N; ++i)
    if (names[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

// The f32 nearest to d, or nullopt when that is infinite or NaN. The range is checked before the
// cast, which is undefined for a value beyond the f32 range; from the midpoint between the largest
// f32 and 2^128 on, round-to-nearest would give infinity.
std::optional<float> to_finite_f32(double d) {
  if (!std::isfinite(d) || std::fabs(d) >= 0x1.ffffffp127) return std::nullopt;
  return static_cast<float>(d);
}

// The f64 whose shortest text equals the shortest text of f, so that 0.7f is answered as 0.7.
double f32_reply_number(float f) {
  if (!std::isfinite(f)) return f;
  // Widening 0.7f directly gives about 0.699999988; formatting it gives "0.7", which from_chars
  // reads as the f64 0.7.
  std::string text = fmt::format("{}", f);
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // The short number is used only if it narrows back to the same f32; otherwise the plain widening
  // is returned, which is exact.
  if (ec != std::errc{} || static_cast<float>(d) != f) return f;
  return d;
}

// ---------------------------------------------------------------- value forms

template <class J>
J binding_value(const ShortcutBinding& b) {
  // The insertion order below is the member order of the reply form; a plain json sorts the names
  // instead.
  J o = J::object();
  o["id"] = b.id;
  o["name"] = b.name;
  o["description"] = b.description;
  o["default_binding"] = b.default_binding;
  o["current_binding"] = b.current_binding;
  return o;
}

namespace df = audio_toolkit::dictation_format;

// The reply form answers the f32 threshold as its shortest text; the stored form as its f64.
enum class Form { Reply, Store };

// Each value type's codec: read() checks and converts one stored value, write<J>() gives it back.
// A read error names the key, never the value.

struct Bool {
  // Nothing is coerced: 0, 1 and "true" are refused.
  static Result<bool> read(const json& j, std::string_view key) {
    if (!j.is_boolean()) return fail("invalid type for `{}`: expected a boolean", key);
    return j.get<bool>();
  }
  template <class J>
  static J write(bool v, Form) {
    return J(v);
  }
};

// Checks the type and not the content, so an unknown language or model name passes here.
struct Text {
  static Result<std::string> read(const json& j, std::string_view key) {
    if (!j.is_string()) return fail("invalid type for `{}`: expected a string", key);
    return j.get<std::string>();
  }
  template <class J>
  static J write(const std::string& v, Form) {
    return J(v);
  }
};

// Null reads as no value, while an empty string stays a value that is present but empty.
struct OptionalText {
  static Result<std::optional<std::string>> read(const json& j, std::string_view key) {
    if (j.is_null()) return std::optional<std::string>{};
    auto t = Text::read(j, key);
    if (!t) return std::unexpected(t.error());
    return std::optional<std::string>(std::move(*t));
  }
  template <class J>
  static J write(const std::optional<std::string>& v, Form) {
    return v ? J(*v) : J(nullptr);
  }
};

// Integers only: 2000.0 and 2e3 parse as floating-point numbers and are refused.
struct U64 {
  static Result<uint64_t> read(const json& j, std::string_view key) {
    if (j.is_number_unsigned()) return j.get<uint64_t>();
    // The parser keeps non-negative integers as unsigned, but a json built from a C++ int is
    // signed, so 5 can arrive in either form. -1 fails this test and goes to the error.
    if (j.is_number_integer() && j.get<int64_t>() >= 0) return static_cast<uint64_t>(j.get<int64_t>());
    return fail("invalid type for `{}`: expected an unsigned 64-bit integer", key);
  }
  template <class J>
  static J write(uint64_t v, Form) {
    return J(v);
  }
};

Result<int32_t> read_i32(const json& j, std::string_view key) {
  constexpr auto lo = std::numeric_limits<int32_t>::min();
  constexpr auto hi = std::numeric_limits<int32_t>::max();
  // The unsigned case comes first because is_number_integer is also true for unsigned numbers, and
  // fetching a huge one as int64_t would wrap. 3000000000 lands here, exceeds 2147483647 and goes
  // to the error; -5 takes the second branch.
  if (j.is_number_unsigned()) {
    auto v = j.get<uint64_t>();
    if (v <= static_cast<uint64_t>(hi)) return static_cast<int32_t>(v);
  } else if (j.is_number_integer()) {
    auto v = j.get<int64_t>();
    if (v >= lo && v <= hi) return static_cast<int32_t>(v);
  }
  return fail("invalid value for `{}`: expected a signed 32-bit integer", key);
}

// Whole numbers are accepted too, so a stored 1 reads as 1.0, whereas U64 refuses 1.0.
struct F64 {
  static Result<double> read(const json& j, std::string_view key) {
    if (!j.is_number()) return fail("invalid type for `{}`: expected a number", key);
    return j.get<double>();
  }
  template <class J>
  static J write(double v, Form) {
    return J(v);
  }
};

// A value that overflows the f32 could never be written back as a number.
struct F32 {
  static Result<float> read(const json& j, std::string_view key) {
    if (!j.is_number()) return fail("invalid type for `{}`: expected a number", key);
    auto f = to_finite_f32(j.get<double>());
    if (!f) return fail("invalid value for `{}`: out of range for a 32-bit float", key);
    return *f;
  }
  template <class J>
  static J write(float v, Form form) {
    // For 0.7f the store gets the exact widening, about 0.699999988, which narrows back to the
    // same f32; the reply gets 0.7.
    return J(form == Form::Store ? static_cast<double>(v) : f32_reply_number(v));
  }
};

// Names is a template argument, so a table is tied to its enum at compile time. write() indexes it
// without a check: v has to be an enumerator that the table covers.
template <class E, const auto& Names>
struct Enum {
  static Result<E> read(const json& j, std::string_view key) {
    if (!j.is_string()) return fail("invalid type for `{}`: expected a string", key);
    auto v = parse_enum<E>(Names, j.get_ref<const std::string&>());
    if (!v) return fail("unknown variant for `{}`", key);
    return *v;
  }
  template <class J>
  static J write(E v, Form) {
    return J(Names[static_cast<size_t>(v)]);
  }
};

struct Words {
  static Result<std::vector<std::string>> read(const json& j, std::string_view key) {
    if (!j.is_array()) return fail("invalid type for `{}`: expected an array of strings", key);
    std::vector<std::string> out;
    out.reserve(j.size());
    for (const auto& e : j) {
      // One element of another type fails the whole list. read_member_leniently waits for this
      // failure before it goes through the entries one by one.
      if (!e.is_string()) return fail("invalid type for `{}`: expected an array of strings", key);
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  template <class J>
  static J write(const std::vector<std::string>& v, Form) {
    return J(v);
  }
};

struct Location {
  static Result<std::optional<OverlayLocation>> read(const json& j, std::string_view key) {
    if (j.is_null()) return std::optional<OverlayLocation>{};
    // [120, 40] reads as x 120 and y 40; a shorter or longer array is refused here, a fraction by
    // read_i32.
    if (!j.is_array() || j.size() != 2) return fail("invalid value for `{}`: expected [x, y]", key);
    auto x = read_i32(j[0], key);
    if (!x) return std::unexpected(x.error());
    auto y = read_i32(j[1], key);
    if (!y) return std::unexpected(y.error());
    return std::optional<OverlayLocation>(OverlayLocation{*x, *y});
  }
  template <class J>
  static J write(const std::optional<OverlayLocation>& v, Form) {
    return v ? J::array({v->x, v->y}) : J(nullptr);
  }
};

// The macro reader quotes an ill-typed value, which may be a user's own text; this error reaches
// the log, so it names the element only.
struct Macros {
  static Result<std::vector<DictationMacro>> read(const json& j, std::string_view key) {
    if (!j.is_array()) return fail("invalid type for `{}`: expected an array", key);
    std::vector<DictationMacro> macros;
    macros.reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      auto m = df::dictation_macro_from_json(j[i]);
      if (!m) return fail("invalid macro at index {} in `{}`", i, key);
      macros.push_back(std::move(*m));
    }
    return macros;
  }
  // Taken into a json (not ordered_json), each macro's members come out sorted.
  template <class J>
  static J write(const std::vector<DictationMacro>& v, Form) {
    return J(df::dictation_macros_to_json(v));
  }
};

struct Bindings {
  static Result<ShortcutBinding> read_one(const json& j, std::string_view id) {
    if (!j.is_object()) return fail("invalid type for binding `{}`: expected an object", id);
    ShortcutBinding b;
    // Pairs a JSON name with the string it fills, so one loop checks the five alike. Each of them
    // is required; further members are ignored.
    std::pair<std::string_view, std::string*> fields[] = {{"id", &b.id},
                                                          {"name", &b.name},
                                                          {"description", &b.description},
                                                          {"default_binding", &b.default_binding},
                                                          {"current_binding", &b.current_binding}};
    for (auto& [name, dest] : fields) {
      auto it = j.find(name);
      if (it == j.end()) return fail("missing field `{}` in binding `{}`", name, id);
      if (!it->is_string()) return fail("invalid type for `{}` in binding `{}`: expected a string", name, id);
      *dest = it->get<std::string>();
    }
    return b;
  }
  static Result<std::map<std::string, ShortcutBinding>> read(const json& j, std::string_view key) {
    if (!j.is_object()) return fail("invalid type for `{}`: expected an object", key);
    std::map<std::string, ShortcutBinding> out;
    for (const auto& [id, value] : j.items()) {
      auto b = read_one(value, id);
      if (!b) return fail("invalid element in `{}`: {}", key, b.error().message);
      out.emplace(id, std::move(*b));
    }
    return out;
  }
  template <class J>
  static J write(const std::map<std::string, ShortcutBinding>& v, Form) {
    J o = J::object();
    // std::map iterates by id, so the bindings come out sorted by id even in the ordered reply
    // form.
    for (const auto& [id, b] : v) o[id] = binding_value<J>(b);
    return o;
  }
};

// ---------------------------------------------------------------- the field table

// One member of the record: its key, whether a stored record must hold it, and its codec bound
// to the member. A read failure leaves the record partly changed, so callers drop it.
struct Field {
  std::string_view key;
  bool required;
  // Plain function pointers let the table be a compile-time constant, which std::function would
  // not.
  Result<> (*read)(const json&, AppSettings&, std::string_view);
  ordered_json (*reply)(const AppSettings&);
  json (*store)(const AppSettings&);
};

template <auto Member, class Codec>
Result<> read_member(const json& j, AppSettings& s, std::string_view key) {
  auto v = Codec::read(j, key);
  if (!v) return std::unexpected(v.error());
  // Assigned only after the codec has succeeded, so a failed read leaves this member at its former
  // value. Lenient reading relies on that to keep the default.
  s.*Member = std::move(*v);
  return {};
}

template <auto Member, class Codec, class J, Form F>
J write_member(const AppSettings& s) {
  // Codec is a dependent type; without the template keyword the < after write would be parsed as
  // less-than.
  return Codec::template write<J>(s.*Member, F);
}

// Builds one row by instantiating the reader and both writers for a member. The required flag
// matters only when the key is absent: settings_from_json then fails, and
// settings_from_json_lenient keeps the default and reports the key.
template <auto Member, class Codec>
constexpr Field field(std::string_view key, bool required = false) {
  return {key, required, read_member<Member, Codec>, write_member<Member, Codec, ordered_json, Form::Reply>,
          write_member<Member, Codec, json, Form::Store>};
}

using S = AppSettings;
// Declaration order: the order of the reply form, and the array form is read by position.
constexpr Field kFields[] = {
    field<&S::bindings, Bindings>("bindings", true),
    field<&S::push_to_talk, Bool>("push_to_talk", true),
    field<&S::audio_feedback, Bool>("audio_feedback", true),
    field<&S::start_hidden, Bool>("start_hidden"),
    field<&S::ai_scribe_enabled, Bool>("ai_scribe_enabled"),
    field<&S::ai_scribe_default_template, Text>("ai_scribe_default_template"),
    field<&S::selected_model, Text>("selected_model"),
    field<&S::always_on_microphone, Bool>("always_on_microphone"),
    field<&S::selected_microphone, OptionalText>("selected_microphone"),
    field<&S::selected_output_device, OptionalText>("selected_output_device"),
    field<&S::system_audio_enabled, Bool>("system_audio_enabled"),
    field<&S::translate_to_english, Bool>("translate_to_english"),
    field<&S::selected_language, Text>("selected_language"),
    field<&S::overlay_position, Enum<OverlayPosition, kOverlayPositions>>("overlay_position"),
    field<&S::overlay_visibility, Enum<OverlayVisibility, kOverlayVisibilities>>("overlay_visibility"),
    field<&S::overlay_location, Location>("overlay_location"),
    field<&S::debug_mode, Bool>("debug_mode"),
    field<&S::custom_words, Words>("custom_words"),
    field<&S::dictation_macros, Macros>("dictation_macros"),
    field<&S::dictation_mode, Text>("dictation_mode"),
    field<&S::medical_specialty, Text>("medical_specialty"),
    field<&S::model_unload_timeout, Enum<ModelUnloadTimeout, kUnloadTimeouts>>("model_unload_timeout"),
    field<&S::word_correction_threshold, F64>("word_correction_threshold"),
    field<&S::streaming_mode_enabled, Bool>("streaming_mode_enabled"),
    field<&S::streaming_chunk_size_ms, U64>("streaming_chunk_size_ms"),
    field<&S::streaming_overlap_ms, U64>("streaming_overlap_ms"),
    field<&S::streaming_confidence_threshold, F32>("streaming_confidence_threshold"),
    field<&S::streaming_paste_delay_ms, U64>("streaming_paste_delay_ms"),
    field<&S::streaming_quality_preset, Text>("streaming_quality_preset"),
    field<&S::background_processing_enabled, Bool>("background_processing_enabled"),
    field<&S::privacy_mode_enabled, Bool>("privacy_mode_enabled"),
    field<&S::privacy_model_filename, Text>("privacy_model_filename"),
    field<&S::rich_text_enabled, Bool>("rich_text_enabled"),
    field<&S::compatibility_paste_enabled, Bool>("compatibility_paste_enabled"),
};
constexpr size_t kFieldCount = std::size(kFields);
// A new member changes this number and also the "34 elements" text in settings_from_json. Since
// the array form is read by position, a row inserted in the middle would shift the meaning of
// arrays written before.
static_assert(kFieldCount == 34);

// Computed from kFields, so the list of keys cannot drift from the table.
constexpr auto kKeys = [] {
  std::array<std::string_view, kFieldCount> keys{};
  for (size_t i = 0; i < kFieldCount; ++i) keys[i] = kFields[i].key;
  return keys;
}();

// J = ordered_json keeps the members in table order; J = json sorts them by key.
template <class J>
J record_value(const AppSettings& s) {
  J o = J::object();
  for (const auto& f : kFields) {
    // J decides the number form as well as the order: ordered_json goes with the reply form, plain
    // json with the stored one.
    if constexpr (std::is_same_v<J, ordered_json>)
      o[std::string(f.key)] = f.reply(s);
    else
      o[std::string(f.key)] = f.store(s);
  }
  return o;
}

// ---------------------------------------------------------------- lenient reading

// A member that could not be read as a whole: a list keeps its readable entries, anything else
// keeps the default it already holds.
void read_member_leniently(const Field& f, const json& j, AppSettings& s, SettingsRepair& repair) {
  // The strict codec goes first. If it fails, the member still holds its default and the branches
  // below salvage a list entry by entry. A wrong outer type, such as a string for custom_words,
  // passes them by and resets the key.
  if (f.read(j, s, f.key)) return;
  // For ["a", 5, "b"] the words a and b are added and one dropped word is counted.
  if (f.key == "custom_words" && j.is_array()) {
    for (const auto& e : j) {
      if (e.is_string())
        s.custom_words.push_back(e.get<std::string>());
      else
        ++repair.dropped_words;
    }
    return;
  }
  if (f.key == "dictation_macros" && j.is_array()) {
    // The record already holds the default macros; without the clear the user's own would be
    // appended to them, and defaults the user had removed would come back.
    s.dictation_macros.clear();
    for (const auto& e : j) {
      if (auto m = df::dictation_macro_from_json(e))
        s.dictation_macros.push_back(std::move(*m));
      else
        ++repair.dropped_macros;
    }
    return;
  }
  if (f.key == "bindings" && j.is_object()) {
    // Emptied first because emplace does not replace: the default transcribe entry would otherwise
    // win over the stored one.
    s.bindings.clear();
    for (const auto& [id, value] : j.items()) {
      if (auto b = Bindings::read_one(value, id)) {
        s.bindings.emplace(id, std::move(*b));
        continue;
      }
      // The form with the slash tells one lost shortcut from a reset of the whole map;
      // repair_label knows both.
      repair.reset_keys.push_back("bindings/" + id);
      // Only the transcribe shortcut has a default to fall back on; another unreadable binding is
      // left out.
      if (id == "transcribe") s.bindings.emplace(id, default_transcribe_binding());
    }
    return;
  }
  repair.reset_keys.emplace_back(f.key);
}

// Reads leniently and writes nothing, so it works with or without settings_mutex held. The repair
// report is dropped here: load_or_create_app_settings is the one that logs it and builds the
// notice.
AppSettings read_stored(SettingsStore& store) {
  auto stored = store.get(kSettingsKey);
  if (!stored) {
    logger()->error("Failed to read settings from the store: {}", stored.error().message);
    return get_default_settings();
  }
  // Two levels: the outer result says whether the store could be read, the inner one whether it
  // holds a record.
  if (!*stored) return get_default_settings();
  AppSettings record = settings_from_json_lenient(**stored).settings;
  // Cleared on reading as well as on writing, so a stored true has no effect.
  record.always_on_microphone = false;
  (void)clamp_numeric_settings(record);  // the start-up wrote the clamped values back already
  return record;
}

// The label of a record key in the repair notice; the streaming parameters are pinned at every
// start, so their stored values never count.
std::optional<std::string_view> repair_label(std::string_view key) {
  static const std::map<std::string_view, std::string_view, std::less<>> labels = {
      {"bindings", "your shortcuts"},
      {"bindings/transcribe", "the recording shortcut"},
      {"push_to_talk", "push to talk"},
      {"audio_feedback", "sound feedback"},
      {"start_hidden", "start hidden"},
      {"ai_scribe_enabled", "AI Scribe mode"},
      {"ai_scribe_default_template", "the default note template"},
      {"selected_model", "the transcription model"},
      {"selected_microphone", "the microphone"},
      {"selected_output_device", "the output device"},
      {"system_audio_enabled", "call audio"},
      {"translate_to_english", "translation to English"},
      {"selected_language", "the transcription language"},
      {"overlay_position", "the overlay position"},
      {"overlay_visibility", "when the overlay shows"},
      {"overlay_location", "where the overlay was moved"},
      {"debug_mode", "debug mode"},
      {"custom_words", "your custom words"},
      {"dictation_macros", "your voice macros"},
      {"dictation_mode", "the dictation cleanup style"},
      {"medical_specialty", "the medical specialty"},
      {"model_unload_timeout", "when the model is unloaded"},
      {"word_correction_threshold", "the word correction threshold"},
      {"streaming_mode_enabled", "real-time streaming"},
      {"background_processing_enabled", "background processing"},
      {"privacy_mode_enabled", "privacy mode"},
      {"privacy_model_filename", "the private note model"},
      {"rich_text_enabled", "formatted insertion"},
      {"compatibility_paste_enabled", "compatibility paste"},
  };
  // The table is searched before the prefixes are tested: streaming_mode_enabled has a label and
  // would otherwise be swallowed by the streaming_ prefix. Likewise bindings/transcribe gets its
  // own label, while another shortcut becomes "a shortcut".
  if (auto it = labels.find(key); it != labels.end()) return it->second;
  if (key.starts_with("streaming_") || key == "always_on_microphone") return std::nullopt;
  if (key.starts_with("bindings/")) return "a shortcut";
  return std::nullopt;
}

// Callers hold settings_mutex; it is not taken here because a std::mutex must not be locked twice
// by one thread. The record comes by value, so clearing the microphone flag does not touch the
// caller's copy.
void write_stored(SettingsStore& store, AppSettings s) {
  s.always_on_microphone = false;
  if (auto r = store.set(kSettingsKey, to_store_json(s)); !r)
    logger()->error("Failed to write settings to the store: {}", r.error().message);
}

// By default dump throws on invalid UTF-8; with replace the bad bytes become U+FFFD, so a damaged
// string cannot abort the copy.
std::string dump_safely(const json& j, int indent) {
  return j.dump(indent, ' ', false, json::error_handler_t::replace);
}

// Copies a value beside the store file as "<stem>.<what>-<UTC time>.json" without replacing an
// earlier copy.
Result<std::filesystem::path> save_aside(const SettingsStore& store, std::string_view what, const json& record,
                                         util::Clock& clock) {
  auto store_file = store.file_path();
  auto dir = store_file.parent_path();
  std::error_code ec;
  // A bare file name has an empty parent, which stands for the current folder and needs no
  // creating.
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    if (auto r = util::create_private_dir(dir); !r) return std::unexpected(r.error());
  }
  std::time_t t = std::chrono::system_clock::to_time_t(clock.now());
  std::string stamp = fmt::format("{:%Y%m%dT%H%M%SZ}", fmt::gmtime(t));
  std::string stem = store_file.stem().string();
  std::filesystem::path target;
  // The stamp is exact to the second, so a second copy within the same second gets "-2" before the
  // extension and a third "-3".
  for (int n = 1;; ++n) {
    std::string suffix = n == 1 ? "" : fmt::format("-{}", n);
    target = dir / fmt::format("{}.{}-{}{}.json", stem, what, stamp, suffix);
    // symlink_status looks at the entry itself: a dangling link counts as taken, where following
    // it would make the name look free.
    if (!std::filesystem::exists(std::filesystem::symlink_status(target, ec))) break;
  }
  // Mode 0600 because the copy can hold the user's own words and macros.
  if (auto r = util::write_file_atomic(target, dump_safely(record, 2) + "\n", 0600); !r)
    return std::unexpected(r.error());
  return target;
}

}  // namespace

// ---------------------------------------------------------------- enumerations

std::string_view to_string(OverlayPosition v) { return kOverlayPositions[static_cast<size_t>(v)]; }
// The views point into the constant name tables and stay valid for the whole run; the parse
// functions below turn the same text back into the value.
std::string_view to_string(OverlayVisibility v) { return kOverlayVisibilities[static_cast<size_t>(v)]; }
std::string_view to_string(ModelUnloadTimeout v) { return kUnloadTimeouts[static_cast<size_t>(v)]; }

std::optional<OverlayPosition> parse_overlay_position(std::string_view text) {
  return parse_enum<OverlayPosition>(kOverlayPositions, text);
}
std::optional<OverlayVisibility> parse_overlay_visibility(std::string_view text) {
  return parse_enum<OverlayVisibility>(kOverlayVisibilities, text);
}
std::optional<ModelUnloadTimeout> parse_model_unload_timeout(std::string_view text) {
  return parse_enum<ModelUnloadTimeout>(kUnloadTimeouts, text);
}

// ---------------------------------------------------------------- defaults

namespace {
// default_shortcut_text hands out a bare reference to the shared string, so it is called only with
// this mutex held.
std::mutex g_default_shortcut_mu;
std::string& default_shortcut_text() {
  static std::string text(kDefaultShortcut);
  return text;
}
}  // namespace

// Affects default records built from now on; those already built or stored keep their shortcut. To
// count for the first stored record it has to run before load_or_create_app_settings.
void set_default_shortcut(std::string_view text) {
  std::lock_guard l(g_default_shortcut_mu);
  default_shortcut_text() = std::string(text);
}

// Returns a copy made under the lock; a reference would be read after the lock is released, while
// another thread may be assigning the string.
std::string default_shortcut() {
  std::lock_guard l(g_default_shortcut_mu);
  return default_shortcut_text();
}

ShortcutBinding default_transcribe_binding() {
  // Read once, so that default_binding and current_binding get the same text even if
  // set_default_shortcut runs meanwhile.
  const std::string text = default_shortcut();
  return {"transcribe", "Transcribe", "Converts your speech into text.", text, text};
}

// Also the base of both JSON readers: a key absent from the input keeps the value it has here.
// Only the transcribe shortcut and the macros are filled in by this function; the other members
// keep what AppSettings gives them.
AppSettings get_default_settings() {
  AppSettings s;
  auto b = default_transcribe_binding();
  s.bindings.emplace(b.id, b);
  s.dictation_macros = df::default_dictation_macros();
  return s;
}

std::string default_dictation_mode() { return "smart"; }
std::string default_medical_specialty() { return "general"; }
std::string default_selected_language() { return "auto"; }
std::string default_privacy_model_filename() { return "Llama-3.2-3B-Instruct-Q4_K_M.gguf"; }
// The same text that normalize_streaming_settings pins, so the two literals belong together.
std::string default_streaming_quality_preset() { return "balanced"; }
std::string default_ai_scribe_default_template() { return "SOAP Note (Standard)"; }

// Maps free text to one of three modes with smart as the catch-all: " RAW " is trimmed and
// lowercased to raw, while an empty or unknown word gives smart.
std::string normalize_dictation_mode(std::string_view mode) {
  const std::string t = unicode::ascii_lowercase(unicode::unicode_trim(mode));
  if (t.empty()) return "smart";
  if (t == "raw") return "raw";
  if (t == "verbatim") return "verbatim";
  return "smart";
}

// ---------------------------------------------------------------- JSON forms

ordered_json to_reply_json(const AppSettings& s) { return record_value<ordered_json>(s); }

std::string to_json_text(const AppSettings& s) {
  // An indent of -1 puts the text on one line. Invalid UTF-8 is replaced, as in dump_safely.
  return to_reply_json(s).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

json to_store_json(const AppSettings& s) { return record_value<json>(s); }

// The span refers to a compile-time array, so callers may keep it; its order is that of the table,
// not alphabetical.
std::span<const std::string_view> record_keys() { return kKeys; }

ordered_json binding_to_json(const ShortcutBinding& b) { return binding_value<ordered_json>(b); }

// The strict reader: the first bad member fails the call and the half-filled record is dropped. An
// object is read by key, an array by position. Unknown keys of an object are ignored, because the
// loop walks the table and not the input.
Result<AppSettings> settings_from_json(const json& value) {
  AppSettings s = get_default_settings();
  if (value.is_object()) {
    for (const auto& f : kFields) {
      auto it = value.find(f.key);
      if (it == value.end()) {
        // Applies to bindings, push_to_talk and audio_feedback; for the other members an absent
        // key means the default.
        if (f.required) return fail("missing field `{}`", f.key);
        continue;
      }
      if (auto r = f.read(*it, s, f.key); !r) return std::unexpected(r.error());
    }
    return s;
  }
  if (value.is_array()) {
    if (value.size() > kFieldCount) return fail("invalid length {}, expected fewer elements in array", value.size());
    for (size_t i = 0; i < kFieldCount; ++i) {
      // A short array passes if it covers the required first three: with 3 elements the other 31
      // members keep their defaults, with 2 the call fails at index 2.
      if (i >= value.size()) {
        if (kFields[i].required)
          return fail("invalid length {}, expected struct AppSettings with 34 elements", value.size());
        continue;
      }
      if (auto r = kFields[i].read(value[i], s, kFields[i].key); !r) return std::unexpected(r.error());
    }
    return s;
  }
  return fail("invalid type: expected struct AppSettings");
}

// Takes the same two shapes as settings_from_json but has no error result: what cannot be read
// falls back to a default or is left out, and the report says so.
LenientRead settings_from_json_lenient(const json& value) {
  LenientRead out{get_default_settings(), {}};
  // Both names refer into out, so what the loops change is what gets returned.
  auto& [s, repair] = out;
  if (value.is_object()) {
    for (const auto& f : kFields) {
      auto it = value.find(f.key);
      if (it == value.end()) {
        // An absent required key keeps its default like the others, but it is reported, since a
        // complete record would have held it.
        if (f.required) repair.reset_keys.emplace_back(f.key);
        continue;
      }
      read_member_leniently(f, *it, s, repair);
    }
    return out;
  }
  // An array longer than the table has positions without a key, so it counts as unreadable, as do
  // a string, a number and null.
  if (value.is_array() && value.size() <= kFieldCount) {
    for (size_t i = 0; i < kFieldCount; ++i) {
      if (i < value.size())
        read_member_leniently(kFields[i], value[i], s, repair);
      else if (kFields[i].required)
        repair.reset_keys.emplace_back(kFields[i].key);
    }
    return out;
  }
  repair.unreadable = true;
  return out;
}

std::string repair_notice(const SettingsRepair& repair, const std::filesystem::path& old_file) {
  // Here nothing was kept, so the list of single settings is skipped.
  if (repair.unreadable)
    return fmt::format(
        "Corvale couldn’t read your settings file, so every setting was reset to its default. Your old "
        "settings file is kept at {}.",
        old_file.string());
  std::vector<std::string> parts;
  for (const auto& key : repair.reset_keys) {
    auto label = repair_label(key);
    // Several keys can share a label: two lost shortcuts both map to "a shortcut", which is listed
    // once. Keys without a label are skipped.
    if (label && std::find(parts.begin(), parts.end(), *label) == parts.end()) parts.emplace_back(*label);
  }
  if (repair.dropped_words > 0)
    parts.push_back(fmt::format("{} custom word{}", repair.dropped_words, repair.dropped_words == 1 ? "" : "s"));
  if (repair.dropped_macros > 0)
    parts.push_back(fmt::format("{} voice macro{}", repair.dropped_macros, repair.dropped_macros == 1 ? "" : "s"));
  // Reached when only unlabelled keys were reset, such as streaming_overlap_ms; the sentence would
  // otherwise have an empty list.
  if (parts.empty()) parts.emplace_back("a setting that is no longer used");
  std::string list;
  for (size_t i = 0; i < parts.size(); ++i) {
    // With three parts, i = 1 gets ", " and i = 2 gets " and ", which gives "a, b and c"; two
    // parts give "a and b".
    if (i > 0) list += i + 1 == parts.size() ? " and " : ", ";
    list += parts[i];
  }
  return fmt::format(
      "Corvale couldn’t read some of your settings, so these were reset to their defaults: {}. Everything "
      "else was kept. Your old settings file is kept at {}.",
      list, old_file.string());
}

// ---------------------------------------------------------------- the store

Result<> open_store(SettingsStore& store) {
  // A read serves as the probe: a store that cannot be read fails here, while one that has no
  // settings record yet passes.
  if (auto r = store.get(kSettingsKey); !r) return fail("Failed to initialize store: {}", r.error().message);
  return {};
}

// Takes no lock, so the result is a snapshot that another thread may outdate at once.
AppSettings get_settings(SettingsStore& store) { return read_stored(store); }

// Replaces the whole record. A caller that read it earlier would undo changes made since, so an
// edit of single members belongs in update_settings.
void write_settings(SettingsStore& store, AppSettings s) {
  std::lock_guard lock(settings_mutex());
  write_stored(store, std::move(s));
}

// The lock spans reading, changing and writing, so two edits in this process cannot lose one
// another. The callback runs with the mutex held and must not call write_settings, update_settings
// or load_or_create_app_settings, which would lock it again.
Result<AppSettings> update_settings(SettingsStore& store, const std::function<Result<>(AppSettings&)>& change) {
  std::lock_guard lock(settings_mutex());
  AppSettings s = read_stored(store);
  // An error from the callback returns before the write, so the stored record stays as it was.
  if (auto r = change(s); !r) return std::unexpected(r.error());
  // write_stored clears the flag in its own copy only; clearing it here makes the returned record
  // match the stored one.
  s.always_on_microphone = false;
  write_stored(store, s);
  return s;
}

std::map<std::string, ShortcutBinding> get_bindings(SettingsStore& store) { return get_settings(store).bindings; }

std::optional<ShortcutBinding> get_stored_binding(SettingsStore& store, std::string_view id) {
  // A fresh copy of the map, so the entry found is returned by value and not as a reference into
  // it.
  auto bindings = get_bindings(store);
  auto it = bindings.find(std::string(id));
  if (it == bindings.end()) return std::nullopt;
  return it->second;
}

// The start-up pass, which decides what is written back. The order matters: a damaged record is
// copied aside before it may be replaced, then the streaming values are pinned, the microphone
// flag is cleared, numbers are clamped and the word list is capped. A record that needed none of
// this is not rewritten.
AppSettings load_or_create_app_settings(SettingsStore& store, util::Clock& clock, std::optional<std::string>* notice) {
  std::lock_guard lock(settings_mutex());
  auto stored = store.get(kSettingsKey);
  if (!stored) {
    logger()->error("Failed to read settings from the store: {}", stored.error().message);
    // Returns without writing: the record may still exist although it cannot be read now, and
    // defaults must not replace it.
    return get_default_settings();
  }
  if (!*stored) {
    AppSettings defaults = get_default_settings();
    write_stored(store, defaults);
    return defaults;
  }
  // One ill-typed value costs only itself: the rest of the record is kept, the value takes its
  // default, and the old record is kept aside, whole, before anything is written over it.
  auto [s, repair] = settings_from_json_lenient(**stored);
  bool changed = false;
  if (!repair.empty()) {
    // Names only the keys (logged): the values are the user's own.
    std::string keys;
    for (const auto& k : repair.reset_keys) keys += (keys.empty() ? "" : ", ") + k;
    auto copy = save_aside(store, "unreadable", **stored, clock);
    // Without a copy nothing is written, or the unreadable parts would be lost for good. The
    // stored record stays as it is, and the caller gets the readable part.
    if (!copy) {
      logger()->error(
          "Stored settings needed repair (reset: [{}], dropped {} words and {} macros) and could not be copied "
          "aside ({}); running on what could be read without replacing them",
          keys, repair.dropped_words, repair.dropped_macros, copy.error().message);
      s.always_on_microphone = false;
      return s;
    }
    logger()->warn("Stored settings needed repair (reset: [{}], dropped {} words and {} macros); kept a copy in {}",
                   keys, repair.dropped_words, repair.dropped_macros, copy->string());
    // The pointer may be null. The text is set only once the copy exists, because it names that
    // file.
    if (notice) *notice = repair_notice(repair, *copy);
    changed = true;
  }
  // The call stands to the left of || so that it runs even when changed is already true; the other
  // order would skip it and leave the streaming values unpinned.
  changed = normalize_streaming_settings(s) || changed;
  if (s.always_on_microphone) {
    s.always_on_microphone = false;
    changed = true;
  }
  if (clamp_numeric_settings(s)) {
    logger()->warn("Stored settings held numbers outside their ranges; they were brought into range");
    changed = true;
  }
  // A list longer than the command takes (an older version, a hand edit) is cut to the cap; the
  // rest is kept in a file beside the store, and said once, since the record is written back.
  const auto words_before = s.custom_words;
  // By the time this branch is entered s.custom_words is already shortened; words_before holds the
  // full list in case the rest cannot be saved.
  if (auto left_out = cap_custom_words(s); !left_out.empty()) {
    auto copy = save_aside(store, "custom-words", json(left_out), clock);
    if (copy) {
      logger()->warn("Kept {} custom words; {} more (over {} or longer than {} bytes) were set aside in {}",
                     s.custom_words.size(), left_out.size(), kMaxCustomWords, kMaxCustomWordBytes, copy->string());
      changed = true;
    } else {
      logger()->error("Using {} of {} custom words this time; the rest could not be set aside ({}), so the stored "
                      "list stays whole",
                      s.custom_words.size(), words_before.size(), copy.error().message);
      // Earlier repairs still have to be written, but with the full word list put back, so the
      // shortened one lives in memory only. If nothing else changed, the store is left alone.
      if (changed) {
        AppSettings whole = s;
        whole.custom_words = words_before;
        write_stored(store, whole);
      }
      return s;
    }
  }
  if (changed) write_stored(store, s);
  return s;
}

bool normalize_streaming_settings(AppSettings& s) {
  // Compared before the assignments, after which there would be nothing to tell apart. Exact
  // comparison works for 0.7f because the stored widening narrows back to that same f32.
  bool pinned = s.streaming_chunk_size_ms == 2000 && s.streaming_overlap_ms == 200 &&
                s.streaming_confidence_threshold == 0.7f && s.streaming_paste_delay_ms == 100 &&
                s.streaming_quality_preset == "balanced";
  s.streaming_chunk_size_ms = 2000;
  s.streaming_overlap_ms = 200;
  s.streaming_confidence_threshold = 0.7f;
  s.streaming_paste_delay_ms = 100;
  s.streaming_quality_preset = "balanced";
  return !pinned;
}

bool is_autostart_cleanup_completed(SettingsStore& store) {
  auto v = store.get(kAutostartKey);
  // An unreadable store, an absent key and a value of another type count as not completed.
  if (!v || !*v) return false;
  return (*v)->is_boolean() && (*v)->get<bool>();
}

// The mark has a key of its own beside the settings record, so it takes no settings_mutex and
// survives a repair of the settings.
Result<> mark_autostart_cleanup_completed(SettingsStore& store) { return store.set(kAutostartKey, true); }

// ---------------------------------------------------------------- value checks of the commands

OverlayPosition overlay_position_from_text(std::string_view text) {
  // The match is exact, so "Top" falls through to Bottom as well; the caller gets no error, just
  // the debug line.
  if (auto p = parse_overlay_position(text)) return *p;
  logger()->debug("Invalid overlay position '{}', defaulting to bottom", text);
  return OverlayPosition::Bottom;
}

void apply_overlay_visibility(AppSettings& s, OverlayVisibility v) {
  s.overlay_visibility = v;
  // A visible mode and the position None would contradict each other. A position chosen earlier is
  // kept, and Hidden leaves it alone too, so it is still there when the overlay is shown again.
  if (v != OverlayVisibility::Hidden && s.overlay_position == OverlayPosition::None)
    s.overlay_position = OverlayPosition::Bottom;
}

namespace {

// With a range of 0 to 1, 1.5 becomes 1. The comparison is made in double, but a value inside the
// range is returned as it came, so a uint64_t is not rounded on the way.
template <class T>
T clamp_to(T v, NumericRange r) {
  if (static_cast<double>(v) < r.min) return static_cast<T>(r.min);
  if (static_cast<double>(v) > r.max) return static_cast<T>(r.max);
  return v;
}

// The counterpart of clamp_to for command arguments: it refuses with a message where loading would
// adjust the value.
template <class T>
Result<T> in_range(T v, NumericRange r, std::string_view what) {
  // Written as a negated test for being inside, so that NaN is refused: its comparisons are false,
  // and a test for below or above would let it through. Both bounds are allowed.
  if (!(static_cast<double>(v) >= r.min && static_cast<double>(v) <= r.max))
    return fail("{} must be between {} and {}", what, r.min, r.max);
  return v;
}

}  // namespace

bool clamp_numeric_settings(AppSettings& s) {
  const AppSettings before = s;
  s.word_correction_threshold = clamp_to(s.word_correction_threshold, kWordCorrectionThresholdRange);
  s.streaming_chunk_size_ms = clamp_to(s.streaming_chunk_size_ms, kStreamingChunkSizeMsRange);
  s.streaming_overlap_ms = clamp_to(s.streaming_overlap_ms, kStreamingOverlapMsRange);
  s.streaming_confidence_threshold = clamp_to(s.streaming_confidence_threshold, kStreamingConfidenceThresholdRange);
  s.streaming_paste_delay_ms = clamp_to(s.streaming_paste_delay_ms, kStreamingPasteDelayMsRange);
  // clamp_to returns values in range untouched, so exact comparison reports real adjustments only,
  // for the floating-point members too.
  return s.word_correction_threshold != before.word_correction_threshold ||
         s.streaming_chunk_size_ms != before.streaming_chunk_size_ms ||
         s.streaming_overlap_ms != before.streaming_overlap_ms ||
         s.streaming_confidence_threshold != before.streaming_confidence_threshold ||
         s.streaming_paste_delay_ms != before.streaming_paste_delay_ms;
}

Result<double> word_correction_threshold_from_arg(double value) {
  return in_range(value, kWordCorrectionThresholdRange, "The word correction threshold");
}
Result<uint64_t> streaming_chunk_size_from_arg(uint64_t value) {
  return in_range(value, kStreamingChunkSizeMsRange, "The streaming chunk size (ms)");
}
Result<uint64_t> streaming_paste_delay_from_arg(uint64_t value) {
  return in_range(value, kStreamingPasteDelayMsRange, "The streaming paste delay (ms)");
}
Result<float> streaming_confidence_threshold_from_arg(double value) {
  // The f64 is checked before it is narrowed: a number slightly above the maximum is refused, even
  // if it would round to the maximum as an f32.
  auto in = in_range(value, kStreamingConfidenceThresholdRange, "The confidence threshold");
  if (!in) return std::unexpected(in.error());
  return static_cast<float>(*in);
}

std::vector<std::string> cap_custom_words(AppSettings& s) {
  std::vector<std::string> kept, left_out;
  for (auto& w : s.custom_words) {
    // Only kept words count towards the limit, so a word that is too long does not use up a place.
    // The length is in bytes, so a non-ASCII letter in UTF-8 counts more than once. Both lists
    // keep the original order.
    if (kept.size() < kMaxCustomWords && w.size() <= kMaxCustomWordBytes)
      kept.push_back(std::move(w));
    else
      left_out.push_back(std::move(w));
  }
  // The words were moved out above, so the member has to be replaced even if none was left out.
  s.custom_words = std::move(kept);
  return left_out;
}

}  // namespace corvale::settings
