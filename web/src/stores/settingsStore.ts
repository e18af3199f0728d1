// The front end's copy of the user preferences: read from the store file, changed one key at a
// time through that key's command with the new value shown at once and the old one put back when
// the command fails, and the dictation vocabulary merged from the cloud profile.
import { create } from "zustand";
import { invoke } from "../bridge/invoke";
import { appConfig, auth, db } from "../identity/identity";

export interface AudioDevice {
  index: string;
  name: string;
  is_default: boolean;
}

export interface DictationMacro {
  id: string;
  trigger: string;
  replacement: string;
  enabled: boolean;
  noLeadingSpace?: boolean;
}

export interface ShortcutBinding {
  id?: string;
  current_binding: string;
  default_binding?: string;
  [key: string]: unknown;
}

export type AppSettings = Record<string, unknown> & {
  bindings?: Record<string, ShortcutBinding>;
  custom_words?: string[];
  dictation_macros?: DictationMacro[];
  dictation_mode?: string;
  privacy_mode_enabled?: boolean;
  debug_mode?: boolean;
};

export const DEFAULT_AUDIO_DEVICE: AudioDevice = { index: "default", name: "Default", is_default: true };

export const DEFAULT_SETTINGS: Readonly<Record<string, unknown>> = Object.freeze({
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

const MAX_WORDS = 200;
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
    if (taken.length >= MAX_WORDS) break;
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

/** The command and argument of each key that the back end stores. */
const COMMANDS: Record<string, [command: string, argument: string, map?: (v: unknown) => unknown]> = {
  audio_feedback: ["change_audio_feedback_setting", "enabled"],
  start_hidden: ["change_start_hidden_setting", "enabled"],
  push_to_talk: ["change_ptt_setting", "enabled"],
  selected_microphone: ["set_selected_microphone", "deviceName", deviceArg],
  selected_output_device: ["set_selected_output_device", "deviceName", deviceArg],
  translate_to_english: ["change_translate_to_english_setting", "enabled"],
  selected_language: ["change_selected_language_setting", "language"],
  overlay_position: ["change_overlay_position_setting", "position"],
  overlay_visibility: ["set_overlay_visibility", "visibility"],
  debug_mode: ["change_debug_mode_setting", "enabled"],
  custom_words: ["update_custom_words", "words", (v) => sanitizeCustomWords(Array.isArray(v) ? v : [])],
  dictation_macros: ["update_dictation_macros", "macros", (v) => (Array.isArray(v) ? v.slice(0, MAX_MACROS) : [])],
  dictation_mode: ["change_dictation_mode_setting", "mode", normalizeDictationMode],
  medical_specialty: ["change_medical_specialty_setting", "specialty"],
  ai_scribe_enabled: ["change_ai_scribe_enabled_setting", "enabled"],
  system_audio_enabled: ["change_system_audio_enabled_setting", "enabled"],
  ai_scribe_default_template: ["change_ai_scribe_default_template_setting", "template"],
  word_correction_threshold: ["change_word_correction_threshold_setting", "threshold"],
  streaming_mode_enabled: ["change_streaming_mode_enabled_setting", "enabled"],
  streaming_chunk_size_ms: ["change_streaming_chunk_size_setting", "sizeMs"],
  streaming_confidence_threshold: ["change_streaming_confidence_threshold_setting", "threshold"],
  streaming_paste_delay_ms: ["change_streaming_paste_delay_setting", "delayMs"],
  streaming_quality_preset: ["change_streaming_quality_preset_setting", "preset"],
  background_processing_enabled: ["change_background_processing_enabled_setting", "enabled"],
  privacy_mode_enabled: ["change_privacy_mode_enabled_setting", "enabled"],
  rich_text_enabled: ["change_rich_text_enabled_setting", "enabled"],
  compatibility_paste_enabled: ["change_compatibility_paste_enabled_setting", "enabled"],
};

/** Keys whose accepted value also goes to the user's cloud profile. */
const CLOUD_FIELDS: Record<string, string> = {
  custom_words: "settings.medicalDictionary",
  dictation_macros: "settings.dictationMacros",
  dictation_mode: "settings.dictationMode",
};

export const SETTINGS_STORE_FILE = "settings_store.json";

export interface SettingsState {
  settings: AppSettings | null;
  isLoading: boolean;
  isUpdating: Record<string, boolean>;
  audioDevices: AudioDevice[];
  outputDevices: AudioDevice[];
  setSettings(settings: AppSettings | null): void;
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

async function deviceList(command: string): Promise<AudioDevice[]> {
  try {
    const list = await invoke<AudioDevice[]>(command);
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
    getSetting: <T>(key: string) => (get().settings ? (get().settings![key] as T) : undefined),
    isUpdatingKey: (key) => get().isUpdating[key] ?? false,

    async refreshSettings() {
      try {
        const { loadStore } = await import("../lib/kvStore");
        const store = await loadStore(invoke, SETTINGS_STORE_FILE);
        const [stored, mic, output] = await Promise.all([
          store.get<AppSettings>("settings"),
          invoke<string>("get_selected_microphone").catch(() => "Default"),
          invoke<string>("get_selected_output_device").catch(() => "Default"),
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
      set({ audioDevices: await deviceList("get_available_microphones") });
    },
    async refreshOutputDevices() {
      set({ outputDevices: await deviceList("get_available_output_devices") });
    },

    async updateSetting(key, value) {
      const previous = get().settings?.[key];
      mark(key, true);
      putValue(key, value);
      let ok = false;
      try {
        const row = COMMANDS[key];
        if (key === "always_on_microphone") throw new Error("Always-on microphone is no longer supported");
        if (row) {
          const [command, argument, map] = row;
          const sent = map ? map(value) : value;
          await invoke(command, { [argument]: sent });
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
      if (Object.hasOwn(DEFAULT_SETTINGS, key)) await get().updateSetting(key, structuredClone(DEFAULT_SETTINGS[key]));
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
          const answer = await invoke<{ success: boolean; error?: string | null }>("change_binding", { id, binding });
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
        await invoke("reset_binding", { id });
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
            await invoke("update_custom_words", { words: winner });
            putValue("custom_words", winner);
          }
        }
        if (Array.isArray(macros)) {
          const list = normalizeMacros(macros);
          const localMacros = Array.isArray(settings?.dictation_macros) ? settings!.dictation_macros : [];
          if (JSON.stringify(list) !== JSON.stringify(localMacros)) {
            await invoke("update_dictation_macros", { macros: list });
            putValue("dictation_macros", list);
          }
        }
        if (typeof mode === "string") {
          const normalized = normalizeDictationMode(mode);
          if (normalized !== normalizeDictationMode(settings?.dictation_mode)) {
            await invoke("change_dictation_mode_setting", { mode: normalized });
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
