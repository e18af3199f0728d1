import { beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn();
vi.mock("../bridge/invoke", () => ({ invoke: (...a: unknown[]) => invoke(...a) }));

import { CommandError } from "../bridge/commandError";
import { MemoryDocumentStore } from "../identity/documentStore";
import { installIdentity, type AuthClient } from "../identity/identity";
import { MAX_CUSTOM_WORDS, normalizeDictationMode, sanitizeCustomWords, useSettingsStore } from "./settingsStore";

const docs = new MemoryDocumentStore();
let uid: string | null = "u1";
const auth: AuthClient = {
  get currentUser() {
    return uid ? { uid, getIdToken: async () => "id-token" } : null;
  },
  onAuthStateChanged: () => () => undefined,
  onIdTokenChanged: () => () => undefined,
  signInWithEmailAndPassword: async () => undefined,
  getMultiFactorResolver: () => {
    throw new Error("no challenge");
  },
  setPersistence: async () => undefined,
  signInWithCustomToken: async () => ({ uid: "u1", getIdToken: async () => "t" }),
  signOut: async () => undefined,
};
installIdentity({
  auth,
  db: docs,
  config: { backend_origin: "https://app.corvale.example", identity: { web: {} as never } },
});

type Handler = (args: Record<string, unknown>) => unknown;
let handlers: Record<string, Handler>;
const calls = () => invoke.mock.calls.map(([cmd, args]) => [cmd, args]);

beforeEach(async () => {
  uid = "u1";
  handlers = {};
  invoke.mockReset();
  invoke.mockImplementation(async (cmd: string, args: Record<string, unknown> = {}) => {
    const h = handlers[cmd];
    if (!h) return null;
    return h(args);
  });
  useSettingsStore.setState({
    settings: { audio_feedback: true, selected_microphone: "USB Mic", custom_words: [], privacy_mode_enabled: false },
    isLoading: false,
    isUpdating: {},
  });
  await docs.set("users/u1", { settings: {} });
  docs.calls.length = 0;
  vi.stubGlobal("fetch", vi.fn(async () => new Response("{}", { status: 500 })));
});

describe("pure rules", () => {
  it("sanitizeCustomWords", () => {
    const long = "x".repeat(121);
    expect(sanitizeCustomWords([" Aspirin ", "aspirin", "", long, "<b>&Tylenol's", "ASPIRIN"])).toEqual(["Aspirin", "bTylenols"]);
    expect(sanitizeCustomWords(Array.from({ length: 5_050 }, (_, i) => `w${i}`))).toHaveLength(MAX_CUSTOM_WORDS);
    expect(MAX_CUSTOM_WORDS).toBe(5_000);
  });

  it.each([
    ["  Raw ", "raw"],
    ["VERBATIM", "verbatim"],
    ["smart", "smart"],
    ["casual", "smart"],
    [42, "smart"],
  ])("normalizeDictationMode(%j) is %s", (input, mode) => {
    expect(normalizeDictationMode(input)).toBe(mode);
  });
});

describe("updateSetting", () => {
  it("shows the value at once and puts the old one back when the command fails", async () => {
    let release!: () => void;
    const busy = new CommandError("change_audio_feedback_setting", "Busy");
    handlers.change_audio_feedback_setting = () => new Promise((_, reject) => (release = () => reject(busy)));
    const run = useSettingsStore.getState().updateSetting("audio_feedback", false);
    expect(useSettingsStore.getState().settings?.audio_feedback).toBe(false);
    expect(useSettingsStore.getState().isUpdatingKey("audio_feedback")).toBe(true);
    release();
    await run;
    expect(useSettingsStore.getState().settings?.audio_feedback).toBe(true);
    expect(useSettingsStore.getState().isUpdatingKey("audio_feedback")).toBe(false);
  });

  it("refuses the always-on microphone locally", async () => {
    await useSettingsStore.getState().updateSetting("always_on_microphone", true);
    expect(useSettingsStore.getState().settings?.always_on_microphone).toBeUndefined();
    expect(invoke).not.toHaveBeenCalled();
  });

  it("sends default for the Default microphone and keeps Default locally", async () => {
    await useSettingsStore.getState().updateSetting("selected_microphone", "Default");
    expect(calls()).toEqual([["set_selected_microphone", { deviceName: "default" }]]);
    expect(useSettingsStore.getState().settings?.selected_microphone).toBe("Default");
  });

  it("sends and stores the sanitised words, then writes the profile", async () => {
    await useSettingsStore.getState().updateSetting("custom_words", ["Metoprolol", "metoprolol", "", "y".repeat(121)]);
    expect(calls()).toEqual([["update_custom_words", { words: ["Metoprolol"] }]]);
    expect(useSettingsStore.getState().settings?.custom_words).toEqual(["Metoprolol"]);
    expect(docs.calls).toEqual([{ op: "update", path: "users/u1", data: { "settings.medicalDictionary": ["Metoprolol"] } }]);
  });

  it("sends the first 100 macros and keeps the user's own out of the profile", async () => {
    const macros = Array.from({ length: 150 }, (_, i) => ({
      id: i === 0 ? "mymacro-1" : `m${i}`,
      trigger: `t${i}`,
      replacement: "r",
      enabled: true,
    }));
    await useSettingsStore.getState().updateSetting("dictation_macros", macros);
    expect(invoke.mock.calls[0][1].macros).toHaveLength(100);
    expect(useSettingsStore.getState().settings?.dictation_macros).toHaveLength(100);
    expect((docs.calls[0].data!["settings.dictationMacros"] as unknown[]).length).toBe(99);
  });

  it("normalises the mode, and in privacy mode writes no profile", async () => {
    useSettingsStore.setState({ settings: { privacy_mode_enabled: true, dictation_mode: "smart" } });
    await useSettingsStore.getState().updateSetting("dictation_mode", "  Raw ");
    expect(calls()).toEqual([["change_dictation_mode_setting", { mode: "raw" }]]);
    expect(useSettingsStore.getState().settings?.dictation_mode).toBe("raw");
    expect(docs.calls).toEqual([]);
  });

  it("resetSetting restores front-end defaults only for keys it knows", async () => {
    await useSettingsStore.getState().resetSetting("streaming_overlap_ms");
    expect(useSettingsStore.getState().settings?.streaming_overlap_ms).toBe(200);
    await useSettingsStore.getState().resetSetting("no_such_key");
    expect(useSettingsStore.getState().getSetting("no_such_key")).toBeUndefined();
    expect(invoke).not.toHaveBeenCalled();
  });
});

describe("updateBinding", () => {
  const transcribe = { id: "transcribe", name: "Transcribe", description: "", default_binding: "option+space" };
  const withBinding = (current?: string) =>
    useSettingsStore.setState({
      settings: { bindings: current ? { transcribe: { ...transcribe, current_binding: current } } : {} },
    });

  it.each([
    [
      "rejected",
      () => Promise.reject(new CommandError("change_binding", "Shortcut must contain at least one non-modifier key")),
      "Shortcut must contain at least one non-modifier key",
    ],
    ["answered false", () => ({ success: false, binding: null, error: "Failed to register shortcut: taken" }), "Failed to register shortcut: taken"],
  ])("restores the old shortcut when the change is %s", async (_n, answer, error) => {
    withBinding("alt+space");
    handlers.change_binding = answer as Handler;
    const failure = useSettingsStore.getState().updateBinding("transcribe", "shift");
    await expect(failure).rejects.toBeInstanceOf(Error);
    await expect(failure).rejects.toHaveProperty("message", error);
    expect(useSettingsStore.getState().settings?.bindings?.transcribe.current_binding).toBe("alt+space");
    expect(useSettingsStore.getState().isUpdatingKey("binding_transcribe")).toBe(false);
  });

  it("keeps the new text when there was no previous shortcut, and still rejects", async () => {
    withBinding();
    handlers.change_binding = () => ({ success: false, error: "Binding with id 'transcribe' not found" });
    await expect(useSettingsStore.getState().updateBinding("transcribe", "ctrl+k")).rejects.toHaveProperty(
      "message",
      "Binding with id 'transcribe' not found",
    );
    expect(useSettingsStore.getState().settings?.bindings?.transcribe.current_binding).toBe("ctrl+k");
  });
});

describe("syncDictationSettingsFromFirestore", () => {
  it("keeps the local words when the profile's list is empty, and writes them up", async () => {
    useSettingsStore.setState({ settings: { custom_words: ["Lisinopril"] } });
    await useSettingsStore.getState().syncDictationSettingsFromFirestore([], undefined, undefined);
    expect(invoke).not.toHaveBeenCalled();
    expect(docs.calls).toEqual([{ op: "update", path: "users/u1", data: { "settings.medicalDictionary": ["Lisinopril"] } }]);
  });

  it("calls for macros only when their JSON differs", async () => {
    const a = { id: "a", trigger: "x", replacement: "y", enabled: true };
    const b = { id: "b", trigger: "p", replacement: "q", enabled: false, noLeadingSpace: true };
    useSettingsStore.setState({ settings: { dictation_macros: [a, b] } });
    await useSettingsStore.getState().syncDictationSettingsFromFirestore(undefined, [{ ...a }, { ...b }, { id: 3 }], undefined);
    expect(invoke).not.toHaveBeenCalled();
    await useSettingsStore.getState().syncDictationSettingsFromFirestore(undefined, [b, a], undefined);
    expect(calls()).toEqual([["update_dictation_macros", { macros: [b, a] }]]);
  });

  it("takes the web back end's values over the profile's", async () => {
    const fetchMock = vi.fn(async () =>
      Response.json({ medicalDictionary: ["Warfarin"], dictationMode: "verbatim", dictationMacros: "not a list" }),
    );
    vi.stubGlobal("fetch", fetchMock);
    await useSettingsStore.getState().syncDictationSettingsFromFirestore(["Heparin"], undefined, "raw");
    expect(fetchMock).toHaveBeenCalledWith("https://app.corvale.example/api/desktop/dictation-settings", {
      method: "GET",
      headers: { Authorization: "Bearer id-token", Accept: "application/json" },
    });
    expect(calls()).toEqual([
      ["update_custom_words", { words: ["Warfarin"] }],
      ["change_dictation_mode_setting", { mode: "verbatim" }],
    ]);
  });

  it("in privacy mode asks no one and writes no profile, but applies the values locally", async () => {
    const fetchMock = vi.fn();
    vi.stubGlobal("fetch", fetchMock);
    useSettingsStore.setState({ settings: { privacy_mode_enabled: true, custom_words: ["A"] } });
    await useSettingsStore.getState().syncDictationSettingsFromFirestore([], undefined, "raw");
    expect(fetchMock).not.toHaveBeenCalled();
    expect(docs.calls).toEqual([]);
    expect(calls()).toEqual([["change_dictation_mode_setting", { mode: "raw" }]]);
  });

  it("stops at the first failing step", async () => {
    handlers.update_custom_words = () => Promise.reject(new CommandError("update_custom_words", "disk full"));
    await useSettingsStore.getState().syncDictationSettingsFromFirestore(["B"], undefined, "raw");
    expect(calls()).toEqual([["update_custom_words", { words: ["B"] }]]);
  });
});

describe("refreshSettings", () => {
  it("reads the store file and puts the device answers over it", async () => {
    handlers["plugin:store|load"] = () => 1;
    handlers["plugin:store|get"] = () => ({ audio_feedback: false, always_on_microphone: true });
    handlers.get_selected_microphone = () => Promise.reject(new CommandError("get_selected_microphone", "gone"));
    handlers.get_selected_output_device = () => "Speakers";
    useSettingsStore.setState({ settings: null, isLoading: true });
    await useSettingsStore.getState().refreshSettings();
    expect(useSettingsStore.getState().settings).toEqual({
      audio_feedback: false,
      always_on_microphone: false,
      selected_microphone: "Default",
      selected_output_device: "Speakers",
    });
    expect(useSettingsStore.getState().isLoading).toBe(false);
    expect(invoke).toHaveBeenCalledWith("plugin:store|load", { path: "settings_store.json", options: { autoSave: false } });
  });

  it("keeps the old copy when the store cannot be read, and lists the default device alone on failure", async () => {
    handlers["plugin:store|load"] = () => Promise.reject(new CommandError("plugin:store|load", "no store"));
    handlers.get_available_microphones = () => Promise.reject(new CommandError("get_available_microphones", "no devices"));
    const before = useSettingsStore.getState().settings;
    await useSettingsStore.getState().refreshSettings();
    await useSettingsStore.getState().refreshAudioDevices();
    expect(useSettingsStore.getState().settings).toBe(before);
    expect(useSettingsStore.getState().audioDevices).toEqual([{ index: "default", name: "Default", is_default: true }]);
  });
});
