// The front end's settings commands: get_settings and one change command per value.
#include "commands/settings.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio_toolkit/dictation_format/macro_json.h"
#include "audio_toolkit/medical_vocabulary.h"
#include "commands/guards.h"
#include "host/app.h"
#include "host/ipc.h"
#include "overlay/companion.h"
#include "overlay/overlay.h"
#include "settings/settings_reply.h"
#include "settings/settings_store.h"
#include "settings/shortcut.h"

namespace corvale::host::ipc {

// Explicit specialisations such as these must be declared before the registrations below first use
// them to decode an argument.
template <>
struct Reader<settings::DictationMacro> {
  static std::expected<settings::DictationMacro, std::string> read(const json& v) {
    auto m = audio_toolkit::dictation_format::dictation_macro_from_json(v);
    // The reader's error type is a plain string, so only the message of the parser's error is
    // kept.
    if (!m) return std::unexpected(m.error().message);
    return std::move(*m);
  }
};

template <>
struct Reader<settings::OverlayVisibility> {
  static std::expected<settings::OverlayVisibility, std::string> read(const json& v) {
    // The type test has to come first, because get<std::string>() throws on a JSON value that is
    // not a string, and a reader reports bad input through its return value.
    if (!v.is_string()) return std::unexpected(invalid_type(v, "enum OverlayVisibility"));
    auto parsed = settings::parse_overlay_visibility(v.get<std::string>());
    // The accepted words in this message are written out by hand, so a variant added to the parser
    // must be added here too. The same holds for the timeout reader below.
    if (!parsed)
      return std::unexpected(fmt::format("unknown variant `{}`, expected one of `always`, `recording_only`, `hidden`",
                                         v.get<std::string>()));
    return *parsed;
  }
};

template <>
struct Reader<settings::ModelUnloadTimeout> {
  static std::expected<settings::ModelUnloadTimeout, std::string> read(const json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "enum ModelUnloadTimeout"));
    auto parsed = settings::parse_model_unload_timeout(v.get<std::string>());
    if (!parsed)
      return std::unexpected(fmt::format(
          "unknown variant `{}`, expected one of `never`, `immediately`, `min2`, `min5`, `min10`, `min15`, `hour1`, "
          "`sec5`",
          v.get<std::string>()));
    return *parsed;
  }
};

}  // namespace corvale::host::ipc

namespace corvale::shortcut {
namespace {

using host::App;
using nlohmann::json;
using settings::AppSettings;
using namespace host::ipc;

// Lists no clinician's vocabulary comes near; a longer one is refused where it arrives, since
// every dictation and every cloud session works through them.
using settings::kMaxCustomWordBytes;
using settings::kMaxCustomWords;
// Together with the next limit this bounds the text of an accepted list: 1000 macros, each with
// two texts of 4096 bytes, make at most 8,192,000 bytes.
constexpr size_t kMaxDictationMacros = 1000;
constexpr size_t kMaxMacroTextBytes = 4096;

// One word over the limit refuses the whole list, so the stored words stay as they were. Lengths
// are bytes, not characters: in UTF-8 an accented letter usually counts as two.
Result<> check_custom_words(const std::vector<std::string>& words) {
  if (words.size() > kMaxCustomWords) return fail("Too many custom words: {} (at most {})", words.size(), kMaxCustomWords);
  for (const auto& w : words)
    if (w.size() > kMaxCustomWordBytes) return fail("A custom word is longer than {} bytes", kMaxCustomWordBytes);
  return {};
}

// Trigger and replacement are measured separately, each against the full limit: two texts of 4096
// bytes pass, while a single one of 4097 refuses the list.
Result<> check_dictation_macros(const std::vector<settings::DictationMacro>& macros) {
  if (macros.size() > kMaxDictationMacros)
    return fail("Too many dictation macros: {} (at most {})", macros.size(), kMaxDictationMacros);
  for (const auto& m : macros)
    if (m.trigger.size() > kMaxMacroTextBytes || m.replacement.size() > kMaxMacroTextBytes)
      return fail("A dictation macro's trigger or replacement is longer than {} bytes", kMaxMacroTextBytes);
  return {};
}

// Sends, for example, {"setting": "debug_mode", "value": true}. The callers run it after a
// successful write, and as it returns nothing, an event that cannot be delivered does not turn a
// saved change into an error.
void announce(App& app, std::string_view key, json value) {
  json payload = json::object();
  payload["setting"] = key;
  payload["value"] = std::move(value);
  app.emit_best_effort("settings-changed", payload);
}

// The call sites name the members they set, and C++ requires those names in the order of
// declaration, so reordering the members breaks them. A member left out is off.
struct Flags {
  bool idle = false;      // refused while a dictation or visit records
  bool announce = false;  // settings-changed after the write
  bool refresh = false;   // the companion shows this setting
};

// A switch: one boolean member, its "enabled" argument.
void add_switch(host::CommandTable& t, std::string name, std::string_view key, bool AppSettings::*member, Flags flags) {
  // The handler outlives this call, so it captures copies. The key is copied only as a view: it
  // must point to text that lasts as long as the command table, which the string literals passed
  // below do.
  t.direct(
      std::move(name),
      [key, member, flags](App& app, bool enabled) -> Result<> {
        // Comes before the write, so a refused change leaves the stored value untouched.
        if (flags.idle)
          if (auto r = companion::ensure_idle(app); !r) return r;
        // A failed write returns here, before the event and the refresh, so listeners hear only of
        // values that were stored.
        if (auto r = settings::edit_settings(app, [&](AppSettings& s) { s.*member = enabled; }); !r) return r;
        if (flags.announce) announce(app, key, enabled);
        if (flags.refresh) companion::refresh(app);
        return {};
      },
      AppRef{}, Arg<bool>{"enabled"});
}

// A value stored as received under one argument key, once `check` (when given) lets it through.
template <class T>
void add_value(host::CommandTable& t, std::string name, std::string_view arg, std::string_view key,
               T AppSettings::*member, Flags flags, Result<T> (*check)(T) = nullptr) {
  // "arg" is the name the front end uses for its argument and "key" the setting's name in the
  // event: "sizeMs" and "streaming_chunk_size_ms" for the chunk size, for instance.
  t.direct(
      std::move(name),
      [key, member, flags, check](App& app, T value) -> Result<> {
        // Only the error of the check is used; whatever value it returns on success is dropped. It
        // runs before the idle guard, so a bad value is reported as such even during a recording.
        if (check)
          if (auto r = check(value); !r) return std::unexpected(r.error());
        if (flags.idle)
          if (auto r = companion::ensure_idle(app); !r) return r;
        // Copied rather than moved, because the event below still needs the value.
        if (auto r = settings::edit_settings(app, [&](AppSettings& s) { s.*member = value; }); !r) return r;
        if (flags.announce) announce(app, key, value);
        if (flags.refresh) companion::refresh(app);
        return {};
      },
      AppRef{}, Arg<T>{arg});
}

void add_reading_commands(host::CommandTable& t) {
  // The reply is already JSON text and is passed on in that form, without being built as a JSON
  // value here.
  t.direct(
      "get_settings",
      [](App& app) -> Result<host::Answer> { return host::json_text_answer(settings::get_settings_reply_text(app)); },
      AppRef{});
  // Once per start: what the repair of an ill-typed stored record reset and where the old file is.
  t.direct(
      "take_settings_notice",
      [](App& app) -> Result<json> {
        // With no repair to report the answer is JSON null, so the caller must accept null as well
        // as a notice.
        auto notice = settings::take_repair_notice(app);
        return notice ? json(std::move(*notice)) : json(nullptr);
      },
      AppRef{});
}

// Push-to-talk, the AI Scribe switch and its template, translation and language are refused during
// a recording; audio feedback and the hidden start may change at any time.
void add_dictation_settings(host::CommandTable& t) {
  add_switch(t, "change_ptt_setting", "push_to_talk", &AppSettings::push_to_talk, {.idle = true});
  add_switch(t, "change_audio_feedback_setting", "audio_feedback", &AppSettings::audio_feedback, {});
  add_switch(t, "change_start_hidden_setting", "start_hidden", &AppSettings::start_hidden, {.announce = true});
  add_switch(t, "change_ai_scribe_enabled_setting", "ai_scribe_enabled", &AppSettings::ai_scribe_enabled,
             {.idle = true, .announce = true, .refresh = true});
  add_value<std::string>(t, "change_ai_scribe_default_template_setting", "template", "ai_scribe_default_template",
                         &AppSettings::ai_scribe_default_template, {.idle = true, .announce = true, .refresh = true});
  add_switch(t, "change_translate_to_english_setting", "translate_to_english", &AppSettings::translate_to_english,
             {.idle = true});
  add_value<std::string>(t, "change_selected_language_setting", "language", "selected_language",
                         &AppSettings::selected_language, {.idle = true});
}

void add_overlay_settings(host::CommandTable& t) {
  t.direct(
      "change_overlay_position_setting",
      [](App& app, std::string position) -> Result<> {
        // The conversion returns a plain position with no error, so this command has no refusal of
        // its own for an unfamiliar text.
        auto p = settings::overlay_position_from_text(position);
        // Both members change in one edit, so the new position is not stored alongside a dragged
        // place that belonged to the old one.
        if (auto r =
                settings::edit_settings(app,
                                        [&](AppSettings& s) {
                                          s.overlay_position = p;
                                          s.overlay_location.reset();  // a dragged place belongs to the old position
                                        });
            !r)
          return r;
        // Receives only the app and not the position, so it has to follow the write in order to
        // work from the new setting.
        overlay::update_overlay_position(app);
        companion::refresh(app);
        return {};
      },
      AppRef{}, Arg<std::string>{"position"});
  t.direct(
      "set_overlay_visibility",
      [](App& app, settings::OverlayVisibility visibility) -> Result<> {
        // The argument was decoded to the enum, which rejects unknown words, and goes on as text
        // because the companion takes it in that form. Storing the value is left to that call,
        // whose result is the command's answer.
        return companion::set_overlay_visibility(app, settings::to_string(visibility));
      },
      AppRef{}, Arg<settings::OverlayVisibility>{"visibility"});
}

void add_transcription_settings(host::CommandTable& t) {
  add_switch(t, "change_debug_mode_setting", "debug_mode", &AppSettings::debug_mode, {.announce = true});
  t.direct(
      "update_custom_words",
      [](App& app, std::vector<std::string> words) -> Result<> {
        if (auto ok = check_custom_words(words); !ok) return ok;
        // The new list replaces the old one entirely. The edit moves it out of "words", so it must
        // run no more than once per call, and nothing after it may read "words". The macros
        // command below follows the same pattern.
        return settings::edit_settings(app, [&](AppSettings& s) { s.custom_words = std::move(words); });
      },
      AppRef{}, Arg<std::vector<std::string>>{"words"});
  t.direct(
      "update_dictation_macros",
      [](App& app, std::vector<settings::DictationMacro> macros) -> Result<> {
        if (auto ok = check_dictation_macros(macros); !ok) return ok;
        return settings::edit_settings(app, [&](AppSettings& s) { s.dictation_macros = std::move(macros); });
      },
      AppRef{}, Arg<std::vector<settings::DictationMacro>>{"macros"});

  t.direct(
      "change_dictation_mode_setting",
      [](App& app, std::string mode) -> Result<std::string> {
        // The normalised mode is both stored and returned, so the caller can show what was saved
        // even where it differs from what was sent. That is why the edit copies it instead of
        // moving it.
        auto normalized = settings::normalize_dictation_mode(mode);
        if (auto r = settings::edit_settings(app, [&](AppSettings& s) { s.dictation_mode = normalized; }); !r)
          return std::unexpected(r.error());
        companion::refresh(app);
        return normalized;
      },
      AppRef{}, Arg<std::string>{"mode"});
  t.direct(
      "change_medical_specialty_setting",
      [](App& app, std::string specialty) -> Result<> {
        // The vocabulary catalogue decides which specialties are valid, so one added there is
        // accepted here without a change to this command.
        if (!audio_toolkit::medical_vocabulary::catalog().terms.contains(specialty))
          return fail("Unknown medical specialty");
        return settings::edit_settings(app, [&](AppSettings& s) { s.medical_specialty = specialty; });
      },
      AppRef{}, Arg<std::string>{"specialty"});
  t.direct(
      "set_model_unload_timeout",
      [](App& app, settings::ModelUnloadTimeout timeout) -> Result<> {
        return settings::edit_settings(app, [&](AppSettings& s) { s.model_unload_timeout = timeout; });
      },
      AppRef{}, Arg<settings::ModelUnloadTimeout>{"timeout"});
  // No flags are set: the threshold may change during a recording, and other listeners get no
  // event about it.
  add_value<double>(t, "change_word_correction_threshold_setting", "threshold", "word_correction_threshold",
                    &AppSettings::word_correction_threshold, {}, settings::word_correction_threshold_from_arg);
}

void add_streaming_settings(host::CommandTable& t) {
  // Not an add_switch, because turning streaming on or off must also bring the other streaming
  // settings into line.
  t.direct(
      "change_streaming_mode_enabled_setting",
      [](App& app, bool enabled) -> Result<> {
        if (auto r = companion::ensure_idle(app); !r) return r;
        auto r = settings::edit_settings(app, [&](AppSettings& s) {
          s.streaming_mode_enabled = enabled;
          // Runs after the switch is set, so that it works from the new value, and inside the same
          // edit, so that both are stored together.
          settings::normalize_streaming_settings(s);
        });
        if (!r) return r;
        // The event names the switch alone. A listener that shows other streaming settings has to
        // read them again to see what the normalisation did to them.
        announce(app, "streaming_mode_enabled", enabled);
        return {};
      },
      AppRef{}, Arg<bool>{"enabled"});
  add_value<uint64_t>(t, "change_streaming_chunk_size_setting", "sizeMs", "streaming_chunk_size_ms",
                      &AppSettings::streaming_chunk_size_ms, {.announce = true}, settings::streaming_chunk_size_from_arg);
  // Written out because the value to store is the one the conversion returns, whereas add_value
  // would store the argument as received.
  t.direct(
      "change_streaming_confidence_threshold_setting",
      [](App& app, double threshold) -> Result<> {
        auto value = settings::streaming_confidence_threshold_from_arg(threshold);
        if (!value) return std::unexpected(value.error());
        if (auto r = settings::edit_settings(app, [&](AppSettings& s) { s.streaming_confidence_threshold = *value; });
            !r)
          return r;
        // Announces the converted value that was stored, as a double, and not the number that came
        // in.
        announce(app, "streaming_confidence_threshold", static_cast<double>(*value));
        return {};
      },
      AppRef{}, Arg<double>{"threshold"});
  add_value<uint64_t>(t, "change_streaming_paste_delay_setting", "delayMs", "streaming_paste_delay_ms",
                      &AppSettings::streaming_paste_delay_ms, {.announce = true}, settings::streaming_paste_delay_from_arg);
  // This command sets the preset's name and nothing else; chunk size, confidence threshold and
  // paste delay are changed by their own commands.
  add_value<std::string>(t, "change_streaming_quality_preset_setting", "preset", "streaming_quality_preset",
                         &AppSettings::streaming_quality_preset, {.announce = true});
  add_switch(t, "change_background_processing_enabled_setting", "background_processing_enabled",
             &AppSettings::background_processing_enabled, {.announce = true});
}

void add_privacy_and_paste_settings(host::CommandTable& t) {
  // Needs a guard that Flags does not offer: the user must be signed in.
  t.direct(
      "change_privacy_mode_enabled_setting",
      [](App& app, bool enabled) -> Result<> {
        // If a recording is running and nobody is signed in, the caller gets the recording's
        // error, since this guard is asked first. Both guards precede the write, so either refusal
        // leaves privacy mode as it was.
        if (auto r = companion::ensure_idle(app); !r) return r;
        if (auto r = commands::guards::ensure_signed_in(app); !r) return r;
        if (auto r = settings::edit_settings(app, [&](AppSettings& s) { s.privacy_mode_enabled = enabled; }); !r)
          return r;
        announce(app, "privacy_mode_enabled", enabled);
        return {};
      },
      AppRef{}, Arg<bool>{"enabled"});
  add_switch(t, "change_rich_text_enabled_setting", "rich_text_enabled", &AppSettings::rich_text_enabled,
             {.announce = true});
  add_switch(t, "change_compatibility_paste_enabled_setting", "compatibility_paste_enabled",
             &AppSettings::compatibility_paste_enabled, {.announce = true});
}

}  // namespace

// The commands that change what the companion shows (AI Scribe mode and template, overlay
// position and visibility, dictation mode) refresh it after the write.
void register_settings_commands(host::CommandTable& t) {
  // The groups only divide up a long list. None depends on another having run, and their command
  // names are distinct, so a new command can go in whichever group suits it.
  add_reading_commands(t);
  add_dictation_settings(t);
  add_overlay_settings(t);
  add_transcription_settings(t);
  add_streaming_settings(t);
  add_privacy_and_paste_settings(t);
}

}  // namespace corvale::shortcut
