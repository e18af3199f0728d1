// The front end's copy of the user preferences: read from the store file, changed one key at a
// time through that key's command with the new value shown at once and the old one put back when
// the command fails, and the dictation vocabulary merged from the cloud profile.
import { create } from "zustand";
import {
  changeSystemAudioEnabledSetting,
  getAvailableMicrophones,
  getAvailableOutputDevices,
  getSelectedMicrophone,
  getSelectedOutputDevice,
  setSelectedMicrophone,
  setSelectedOutputDevice,
  type AudioDevice,
} from "../commands/audio";
import { storeGet, storeLoad } from "../commands/plugins/store";
import {
  changeAiScribeDefaultTemplateSetting,
  changeAiScribeEnabledSetting,
  changeAudioFeedbackSetting,
  changeBackgroundProcessingEnabledSetting,
  changeCompatibilityPasteEnabledSetting,
  changeDebugModeSetting,
  changeDictationModeSetting,
  changeMedicalSpecialtySetting,
  changeOverlayPositionSetting,
  changePrivacyModeEnabledSetting,
  changePttSetting,
  changeRichTextEnabledSetting,
  changeSelectedLanguageSetting,
  changeStartHiddenSetting,
  changeStreamingChunkSizeSetting,
  changeStreamingConfidenceThresholdSetting,
  changeStreamingModeEnabledSetting,
  changeStreamingPasteDelaySetting,
  changeStreamingQualityPresetSetting,
  changeTranslateToEnglishSetting,
  changeWordCorrectionThresholdSetting,
  setOverlayVisibility,
  updateCustomWords,
  updateDictationMacros,
  type AppSettings,
  type DictationMacro,
  type ShortcutBinding,
} from "../commands/settings";
import { changeBinding, resetBinding } from "../commands/shortcuts";
import { appConfig, auth, db } from "../identity/identity";

export type { AppSettings, AudioDevice, DictationMacro, ShortcutBinding };

/**
 * The page's copy of the record: as the store file holds it (every key, once the back end has
 * stored it) with the device answers laid over it.
 */
export type SettingsCopy = Partial<AppSettings>;

export const DEFAULT_AUDIO_DEVICE: AudioDevice = { index: "default", name: "Default", is_default: true };

export const DEFAULT_SETTINGS: Readonly<SettingsCopy> = Object.freeze({
  always_on_microphone: false,
  audio_feedback: true,
  start_hidden: false,
  ai_scribe_enabled: true,
  ai_scribe_default_template: "SOAP Note (Standard)",
  push_to_talk: false,
  selected_microphone: "Default",
  selected_output_device: "Default",
  system_audio_enabled: false,
  translate_to_english: false,
  selected_language: "auto",
  overlay_position: "bottom",
  debug_mode: false,
  custom_words: [],
  dictation_mode: "smart",
  medical_specialty: "general",
  streaming_mode_enabled: false,
  streaming_chunk_size_ms: 2000,
  streaming_overlap_ms: 200,
  streaming_confidence_threshold: 0.7,
  streaming_paste_delay_ms: 100,
  streaming_quality_preset: "balanced",
  background_processing_enabled: true,
  privacy_mode_enabled: false,
  rich_text_enabled: true,
  compatibility_paste_enabled: false,
});

/**
 * The back end's limit (update_custom_words refuses a longer list): one limit on every path, so a
 * list the back end holds is never cut when the page sends it back with one word changed.
 */
export const MAX_CUSTOM_WORDS = 5000;
const MAX_WORD_LENGTH = 120;
const MAX_MACROS = 100;

export function sanitizeCustomWords(words: readonly unknown[]): string[] {
  const taken: string[] = [];
  const seen = new Set<string>();
  for (const entry of words) {
    if (typeof entry !== "string") throw new TypeError("A custom word is not a text");
    const word = entry.trim().replace(/[<>"'&]/g, "");
    if (!word || word.length > MAX_WORD_LENGTH) continue;
    const key = word.toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    taken.push(word);
    if (taken.length >= MAX_CUSTOM_WORDS) break;
  }
  return taken;
}

export function normalizeDictationMode(value: unknown): "smart" | "verbatim" | "raw" {
  if (typeof value !== "string") return "smart";
  const mode = value.trim().toLowerCase();
  return mode === "verbatim" || mode === "raw" ? mode : "smart";
}

export function sameWordList(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((w, i) => w === b[i]);
}

/** The macros of a profile value: well-formed entries only, rebuilt with their keys in order. */
export function normalizeMacros(value: readonly unknown[]): DictationMacro[] {
  const out: DictationMacro[] = [];
  for (const m of value) {
    if (typeof m !== "object" || m === null) continue;
    const e = m as Record<string, unknown>;
    if (typeof e.id !== "string" || typeof e.trigger !== "string" || typeof e.replacement !== "string") continue;
    if (typeof e.enabled !== "boolean") continue;
    const macro: DictationMacro = { id: e.id, trigger: e.trigger, replacement: e.replacement, enabled: e.enabled };
    if (typeof e.noLeadingSpace === "boolean") macro.noLeadingSpace = e.noLeadingSpace;
    out.push(macro);
  }
  return out;
}

const deviceArg = (v: unknown) => (v === "Default" ? "default" : v);

// The values reach the back end as the view gives them (after the map); the back end checks them.
type Send = (value: never) => Promise<unknown>;

/** The command of each key that the back end stores, and the map of the value it is sent. */
const COMMANDS: Partial<Record<keyof AppSettings, [send: Send, map?: (v: unknown) => unknown]>> = {
  audio_feedback: [changeAudioFeedbackSetting],
  start_hidden: [changeStartHiddenSetting],
  push_to_talk: [changePttSetting],
  selected_microphone: [setSelectedMicrophone, deviceArg],
  selected_output_device: [setSelectedOutputDevice, deviceArg],
  translate_to_english: [changeTranslateToEnglishSetting],
  selected_language: [changeSelectedLanguageSetting],
  overlay_position: [changeOverlayPositionSetting],
  overlay_visibility: [setOverlayVisibility],
  debug_mode: [changeDebugModeSetting],
  custom_words: [updateCustomWords, (v) => sanitizeCustomWords(Array.isArray(v) ? v : [])],
  dictation_macros: [updateDictationMacros, (v) => (Array.isArray(v) ? v.slice(0, MAX_MACROS) : [])],
  dictation_mode: [changeDictationModeSetting, normalizeDictationMode],
  medical_specialty: [changeMedicalSpecialtySetting],
  ai_scribe_enabled: [changeAiScribeEnabledSetting],
  system_audio_enabled: [changeSystemAudioEnabledSetting],
  ai_scribe_default_template: [changeAiScribeDefaultTemplateSetting],
  word_correction_threshold: [changeWordCorrectionThresholdSetting],
  streaming_mode_enabled: [changeStreamingModeEnabledSetting],
  streaming_chunk_size_ms: [changeStreamingChunkSizeSetting],
  streaming_confidence_threshold: [changeStreamingConfidenceThresholdSetting],
  streaming_paste_delay_ms: [changeStreamingPasteDelaySetting],
  streaming_quality_preset: [changeStreamingQualityPresetSetting],
  background_processing_enabled: [changeBackgroundProcessingEnabledSetting],
  privacy_mode_enabled: [changePrivacyModeEnabledSetting],
  rich_text_enabled: [changeRichTextEnabledSetting],
  compatibility_paste_enabled: [changeCompatibilityPasteEnabledSetting],
};

/** Keys whose accepted value also goes to the user's cloud profile. */
const CLOUD_FIELDS: Record<string, string> = {
  custom_words: "settings.medicalDictionary",
  dictation_macros: "settings.dictationMacros",
  dictation_mode: "settings.dictationMode",
};

export const SETTINGS_STORE_FILE = "settings_store.json";

export interface SettingsState {
  settings: SettingsCopy | null;
  isLoading: boolean;
  isUpdating: Record<string, boolean>;
  audioDevices: AudioDevice[];
  outputDevices: AudioDevice[];
  setSettings(settings: SettingsCopy | null): void;
  setLoading(flag: boolean): void;
  setUpdating(key: string, flag: boolean): void;
  setAudioDevices(list: AudioDevice[]): void;
  setOutputDevices(list: AudioDevice[]): void;
  getSetting<T = unknown>(key: string): T | undefined;
  isUpdatingKey(key: string): boolean;
  refreshSettings(): Promise<void>;
  refreshAudioDevices(): Promise<void>;
  refreshOutputDevices(): Promise<void>;
  updateSetting(key: string, value: unknown): Promise<void>;
  resetSetting(key: string): Promise<void>;
  updateBinding(id: string, binding: string): Promise<void>;
  resetBinding(id: string): Promise<void>;
  syncDictationSettingsFromFirestore(dictionary: unknown, macros: unknown, mode: unknown): Promise<void>;
  initialize(): Promise<void>;
}

function signedInUid(): string | null {
  return auth.currentUser?.uid ?? null;
}

async function writeProfileField(field: string, value: unknown): Promise<void> {
  const uid = signedInUid();
  if (!uid) return;
  try {
    await db.update(`users/${uid}`, { [field]: value });
  } catch {
    // Profile writes are background work: the local copy and the back end stay as they are.
  }
}

interface DictationSettingsReply {
  medicalDictionary?: unknown;
  dictationMacros?: unknown;
  dictationMode?: unknown;
}

async function fetchDictationSettings(): Promise<DictationSettingsReply | null> {
  const user = auth.currentUser;
  const origin = appConfig()?.backend_origin;
  if (!user || !origin) return null;
  try {
    const token = await user.getIdToken();
    const response = await fetch(`${origin}/api/desktop/dictation-settings`, {
      method: "GET",
      headers: { Authorization: `Bearer ${token}`, Accept: "application/json" },
    });
    if (!response.ok) return null;
    const body = (await response.json()) as unknown;
    return typeof body === "object" && body !== null ? (body as DictationSettingsReply) : null;
  } catch {
    return null;
  }
}

async function deviceList(listed: () => Promise<AudioDevice[]>): Promise<AudioDevice[]> {
  try {
    const list = await listed();
    return [DEFAULT_AUDIO_DEVICE, ...list.filter((d) => d.name !== "Default" && d.name !== "default")];
  } catch {
    return [DEFAULT_AUDIO_DEVICE];
  }
}

export const useSettingsStore = create<SettingsState>()((set, get) => {
  const putValue = (key: string, value: unknown) => {
    const s = get().settings;
    if (s) set({ settings: { ...s, [key]: value } });
  };
  const mark = (key: string, flag: boolean) => set({ isUpdating: { ...get().isUpdating, [key]: flag } });

  return {
    settings: null,
    isLoading: true,
    isUpdating: {},
    audioDevices: [],
    outputDevices: [],
    setSettings: (settings) => set({ settings }),
    setLoading: (isLoading) => set({ isLoading }),
    setUpdating: mark,
    setAudioDevices: (audioDevices) => set({ audioDevices }),
    setOutputDevices: (outputDevices) => set({ outputDevices }),
    getSetting: <T>(key: string) => {
      const s = get().settings as Record<string, unknown> | null;
      return s ? (s[key] as T) : undefined;
    },
    isUpdatingKey: (key) => get().isUpdating[key] ?? false,

    async refreshSettings() {
      try {
        const { loadStore } = await import("../lib/kvStore");
        const store = await loadStore({ storeLoad, storeGet }, SETTINGS_STORE_FILE);
        const [stored, mic, output] = await Promise.all([
          store.get<AppSettings>("settings"),
          getSelectedMicrophone().catch(() => "Default"),
          getSelectedOutputDevice().catch(() => "Default"),
        ]);
        set({
          settings: {
            ...(stored ?? {}),
            always_on_microphone: false,
            selected_microphone: mic,
            selected_output_device: output,
          },
          isLoading: false,
        });
      } catch {
        set({ isLoading: false });
      }
    },

    async refreshAudioDevices() {
      set({ audioDevices: await deviceList(getAvailableMicrophones) });
    },
    async refreshOutputDevices() {
      set({ outputDevices: await deviceList(getAvailableOutputDevices) });
    },

    async updateSetting(key, value) {
      const previous = (get().settings as Record<string, unknown> | null)?.[key];
      mark(key, true);
      putValue(key, value);
      let ok = false;
      try {
        const row = COMMANDS[key as keyof AppSettings];
        if (key === "always_on_microphone") throw new Error("Always-on microphone is no longer supported");
        if (row) {
          const [send, map] = row;
          const sent = map ? map(value) : value;
          await (send as (value: unknown) => Promise<unknown>)(sent);
          const field = CLOUD_FIELDS[key];
          if (field) {
            putValue(key, sent);
            if (signedInUid() && get().settings?.privacy_mode_enabled !== true) {
              const cloudValue =
                key === "dictation_macros"
                  ? (sent as DictationMacro[]).filter((m) => !String(m.id).startsWith("mymacro-"))
                  : sent;
              await writeProfileField(field, cloudValue);
            }
          }
        }
        ok = true;
      } catch {
        // The store records no error: the view shows the value flipping back.
      } finally {
        if (!ok) putValue(key, previous);
        mark(key, false);
      }
    },

    async resetSetting(key) {
      const defaults = DEFAULT_SETTINGS as Readonly<Record<string, unknown>>;
      if (Object.hasOwn(defaults, key)) await get().updateSetting(key, structuredClone(defaults[key]));
    },

    async updateBinding(id, binding) {
      const markKey = `binding_${id}`;
      const previous = get().settings?.bindings?.[id]?.current_binding;
      mark(markKey, true);
      const setBinding = (text: string) => {
        const s = get().settings;
        if (!s) return;
        const bindings = { ...(s.bindings ?? {}) };
        bindings[id] = { ...(bindings[id] ?? {}), current_binding: text } as ShortcutBinding;
        set({ settings: { ...s, bindings } });
      };
      setBinding(binding);
      try {
        let failure: unknown = null;
        try {
          const answer = await changeBinding({ id, binding });
          if (!answer?.success) failure = new Error(answer?.error ?? "Failed to change shortcut");
        } catch (error) {
          failure = error;
        }
        if (failure !== null) {
          if (previous !== undefined && get().settings) setBinding(previous);
          throw failure;
        }
      } finally {
        mark(markKey, false);
      }
    },

    async resetBinding(id) {
      const markKey = `binding_${id}`;
      mark(markKey, true);
      try {
        await resetBinding(id);
        await get().refreshSettings();
      } catch {
        // The back end keeps the shortcut it had; the next load shows it.
      } finally {
        mark(markKey, false);
      }
    },

    async syncDictationSettingsFromFirestore(dictionary, macros, mode) {
      const settings = get().settings;
      const privacy = settings?.privacy_mode_enabled === true;
      const cloudAllowed = () => signedInUid() !== null && !privacy;
      try {
        if (cloudAllowed()) {
          const reply = await fetchDictationSettings();
          if (reply) {
            if (Array.isArray(reply.medicalDictionary)) dictionary = reply.medicalDictionary;
            if (Array.isArray(reply.dictationMacros)) macros = reply.dictationMacros;
            if (typeof reply.dictationMode === "string") mode = reply.dictationMode;
          }
        }
        if (Array.isArray(dictionary)) {
          const incoming = sanitizeCustomWords(dictionary);
          const local = sanitizeCustomWords(Array.isArray(settings?.custom_words) ? settings!.custom_words : []);
          let winner = incoming;
          if (incoming.length === 0 && local.length > 0) {
            winner = local;
            if (cloudAllowed()) await writeProfileField(CLOUD_FIELDS.custom_words, local);
          }
          if (!sameWordList(winner, local)) {
            await updateCustomWords(winner);
            putValue("custom_words", winner);
          }
        }
        if (Array.isArray(macros)) {
          const list = normalizeMacros(macros);
          const localMacros = Array.isArray(settings?.dictation_macros) ? settings!.dictation_macros : [];
          if (JSON.stringify(list) !== JSON.stringify(localMacros)) {
            await updateDictationMacros(list);
            putValue("dictation_macros", list);
          }
        }
        if (typeof mode === "string") {
          const normalized = normalizeDictationMode(mode);
          if (normalized !== normalizeDictationMode(settings?.dictation_mode)) {
            await changeDictationModeSetting(normalized);
            putValue("dictation_mode", normalized);
          }
        }
      } catch {
        // A failed step ends the sync; earlier steps stay applied.
      }
    },

    async initialize() {
      await Promise.all([get().refreshSettings(), get().refreshAudioDevices(), get().refreshOutputDevices()]);
    },
  };
});

/** True when the settings are loaded and `debug_mode` is truthy. */
export function isDebugMode(): boolean {
  try {
    return Boolean(useSettingsStore.getState().settings?.debug_mode);
  } catch {
    return false;
  }
}

/**
 * Keeps one live listener on the signed-in user's profile document and merges its dictation
 * vocabulary; a new user replaces it and sign-out removes it. Answers the function that stops it.
 */
export function watchProfileSettings(): () => void {
  let unsubscribeDoc: (() => void) | null = null;
  let watchedUid: string | null = null;
  const stopDoc = () => {
    unsubscribeDoc?.();
    unsubscribeDoc = null;
  };
  const stopAuth = auth.onAuthStateChanged((user) => {
    const uid = user?.uid ?? null;
    if (uid === watchedUid) return;
    stopDoc();
    watchedUid = uid;
    if (!uid) return;
    unsubscribeDoc = db.onSnapshot(
      `users/${uid}`,
      (snapshot) => {
        const s = snapshot.exists ? snapshot.data?.settings : undefined;
        if (typeof s !== "object" || s === null) return;
        const m = s as Record<string, unknown>;
        void useSettingsStore
          .getState()
          .syncDictationSettingsFromFirestore(m.medicalDictionary, m.dictationMacros, m.dictationMode);
      },
      () => undefined,
    );
  });
  return () => {
    stopAuth();
    stopDoc();
  };
}
