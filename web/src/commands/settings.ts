// The settings commands (src/commands/settings.cpp) and the record they read and change, the
// AppSettings of src/settings/settings.h: get_settings answers it, the store file
// "settings_store.json" holds it under the key "settings", and each stored value has one change
// command. A change is announced to the pages as "settings-changed" {setting, value} where the
// back end says so.
import { caller, type Command, type NoArgs } from "./call";

export type OverlayPosition = "none" | "top" | "bottom";
export type OverlayVisibility = "always" | "recording_only" | "hidden";
export type ModelUnloadTimeout = "never" | "immediately" | "min2" | "min5" | "min10" | "min15" | "hour1" | "sec5";

/** One global shortcut, kept in `bindings` under its id. */
export interface ShortcutBinding {
  id: string;
  name: string;
  description: string;
  default_binding: string;
  current_binding: string;
}

/** A spoken trigger and its replacement; ids beginning "builtin-" mark the shipped ones. */
export interface DictationMacro {
  id: string;
  trigger: string;
  replacement: string;
  enabled: boolean;
  /** Left out when unset: the consumer decides from the replacement. */
  noLeadingSpace?: boolean;
}

/** The user's preferences, all 34 keys in the back end's order. */
export interface AppSettings {
  bindings: Record<string, ShortcutBinding>;
  push_to_talk: boolean;
  audio_feedback: boolean;
  start_hidden: boolean;
  ai_scribe_enabled: boolean;
  ai_scribe_default_template: string;
  /** A model id; empty when none is chosen. */
  selected_model: string;
  /** Retired: always false once read or written. */
  always_on_microphone: boolean;
  /** null: the system's default device. */
  selected_microphone: string | null;
  selected_output_device: string | null;
  system_audio_enabled: boolean;
  translate_to_english: boolean;
  selected_language: string;
  overlay_position: OverlayPosition;
  overlay_visibility: OverlayVisibility;
  /** Where the overlay was dragged to, [x, y]; null: the place its position gives. */
  overlay_location: [x: number, y: number] | null;
  debug_mode: boolean;
  custom_words: string[];
  dictation_macros: DictationMacro[];
  /** "smart", "verbatim" or "raw" as the change command writes it; a stored record may hold any text. */
  dictation_mode: string;
  medical_specialty: string;
  model_unload_timeout: ModelUnloadTimeout;
  word_correction_threshold: number;
  streaming_mode_enabled: boolean;
  streaming_chunk_size_ms: number;
  streaming_overlap_ms: number;
  streaming_confidence_threshold: number;
  streaming_paste_delay_ms: number;
  streaming_quality_preset: string;
  background_processing_enabled: boolean;
  privacy_mode_enabled: boolean;
  privacy_model_filename: string;
  rich_text_enabled: boolean;
  compatibility_paste_enabled: boolean;
}

type Switch = Command<{ enabled: boolean }, null>;

export interface SettingsCommands {
  get_settings: Command<NoArgs, AppSettings>;
  /** Once per start: which settings a repair of the stored record reset and where the old file is. */
  take_settings_notice: Command<NoArgs, string | null>;
  change_ptt_setting: Switch;
  change_audio_feedback_setting: Switch;
  change_start_hidden_setting: Switch;
  change_ai_scribe_enabled_setting: Switch;
  change_ai_scribe_default_template_setting: Command<{ template: string }, null>;
  change_translate_to_english_setting: Switch;
  change_selected_language_setting: Command<{ language: string }, null>;
  /** Also forgets the dragged place; any other text is logged and taken as "bottom". */
  change_overlay_position_setting: Command<{ position: OverlayPosition }, null>;
  set_overlay_visibility: Command<{ visibility: OverlayVisibility }, null>;
  change_debug_mode_setting: Switch;
  update_custom_words: Command<{ words: string[] }, null>;
  update_dictation_macros: Command<{ macros: DictationMacro[] }, null>;
  /** Answers the mode as stored: "smart", "verbatim" or "raw". */
  change_dictation_mode_setting: Command<{ mode: string }, string>;
  /** Refused with "Unknown medical specialty" for a name the catalogue lacks. */
  change_medical_specialty_setting: Command<{ specialty: string }, null>;
  set_model_unload_timeout: Command<{ timeout: ModelUnloadTimeout }, null>;
  change_word_correction_threshold_setting: Command<{ threshold: number }, null>;
  change_streaming_mode_enabled_setting: Switch;
  change_streaming_chunk_size_setting: Command<{ sizeMs: number }, null>;
  change_streaming_confidence_threshold_setting: Command<{ threshold: number }, null>;
  change_streaming_paste_delay_setting: Command<{ delayMs: number }, null>;
  change_streaming_quality_preset_setting: Command<{ preset: string }, null>;
  change_background_processing_enabled_setting: Switch;
  change_privacy_mode_enabled_setting: Switch;
  change_rich_text_enabled_setting: Switch;
  change_compatibility_paste_enabled_setting: Switch;
}

const call = caller<SettingsCommands>();

export const getSettings = () => call("get_settings");
export const takeSettingsNotice = () => call("take_settings_notice");
export const changePttSetting = (enabled: boolean) => call("change_ptt_setting", { enabled });
export const changeAudioFeedbackSetting = (enabled: boolean) => call("change_audio_feedback_setting", { enabled });
export const changeStartHiddenSetting = (enabled: boolean) => call("change_start_hidden_setting", { enabled });
export const changeAiScribeEnabledSetting = (enabled: boolean) =>
  call("change_ai_scribe_enabled_setting", { enabled });
export const changeAiScribeDefaultTemplateSetting = (template: string) =>
  call("change_ai_scribe_default_template_setting", { template });
export const changeTranslateToEnglishSetting = (enabled: boolean) =>
  call("change_translate_to_english_setting", { enabled });
export const changeSelectedLanguageSetting = (language: string) =>
  call("change_selected_language_setting", { language });
export const changeOverlayPositionSetting = (position: OverlayPosition) =>
  call("change_overlay_position_setting", { position });
export const setOverlayVisibility = (visibility: OverlayVisibility) => call("set_overlay_visibility", { visibility });
export const changeDebugModeSetting = (enabled: boolean) => call("change_debug_mode_setting", { enabled });
export const updateCustomWords = (words: string[]) => call("update_custom_words", { words });
export const updateDictationMacros = (macros: DictationMacro[]) => call("update_dictation_macros", { macros });
export const changeDictationModeSetting = (mode: string) => call("change_dictation_mode_setting", { mode });
export const changeMedicalSpecialtySetting = (specialty: string) =>
  call("change_medical_specialty_setting", { specialty });
export const setModelUnloadTimeout = (timeout: ModelUnloadTimeout) => call("set_model_unload_timeout", { timeout });
export const changeWordCorrectionThresholdSetting = (threshold: number) =>
  call("change_word_correction_threshold_setting", { threshold });
export const changeStreamingModeEnabledSetting = (enabled: boolean) =>
  call("change_streaming_mode_enabled_setting", { enabled });
export const changeStreamingChunkSizeSetting = (sizeMs: number) =>
  call("change_streaming_chunk_size_setting", { sizeMs });
export const changeStreamingConfidenceThresholdSetting = (threshold: number) =>
  call("change_streaming_confidence_threshold_setting", { threshold });
export const changeStreamingPasteDelaySetting = (delayMs: number) =>
  call("change_streaming_paste_delay_setting", { delayMs });
export const changeStreamingQualityPresetSetting = (preset: string) =>
  call("change_streaming_quality_preset_setting", { preset });
export const changeBackgroundProcessingEnabledSetting = (enabled: boolean) =>
  call("change_background_processing_enabled_setting", { enabled });
export const changePrivacyModeEnabledSetting = (enabled: boolean) =>
  call("change_privacy_mode_enabled_setting", { enabled });
export const changeRichTextEnabledSetting = (enabled: boolean) => call("change_rich_text_enabled_setting", { enabled });
export const changeCompatibilityPasteEnabledSetting = (enabled: boolean) =>
  call("change_compatibility_paste_enabled_setting", { enabled });
