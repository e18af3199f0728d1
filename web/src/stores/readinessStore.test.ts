import { beforeEach, describe, expect, it, vi } from "vitest";

// The back end as a table of answers; a function answer sees the arguments.
let answers: Record<string, unknown> = {};
const invoke = vi.fn(async (name: string, args?: unknown) => {
  if (!(name in answers)) throw new Error(`unexpected command ${name}`);
  const a = answers[name];
  if (a instanceof Error) throw a;
  return typeof a === "function" ? (a as (x: unknown) => unknown)(args) : a;
});
const handlers = new Map<string, (e: { payload: unknown }) => void>();
vi.mock("../lib/nativeHttp", () => ({ getBackendOrigin: async () => "https://backend.test" }));
vi.mock("../bridge/invoke", () => ({ invoke: (...a: [string, unknown]) => invoke(...a) }));
vi.mock("../events/socket", () => ({
  listen: async (name: string, h: (e: { payload: unknown }) => void) => {
    handlers.set(name, h);
    return () => handlers.delete(name);
  },
}));

import { CommandError } from "../bridge/commandError";
import { installIdentity } from "../identity/identity";
import { MemoryDocumentStore } from "../identity/documentStore";
import { FakeAuth } from "../testing/fakeAuth";
import {
  CALL_AUDIO_FAILED,
  CALL_AUDIO_NEEDS_NEWER_MACOS,
  CALL_AUDIO_NOT_GRANTED,
  CALL_AUDIO_UNAVAILABLE,
  CALL_AUDIO_NEEDS_SOUND_SERVER,
  isRecordingReady,
  PERMISSIONS_CHECK_FAILED,
  MODEL_DOWNLOAD_FAILED,
  PREPARATION_INTERRUPTED,
  resetReadinessForTests,
  useReadinessStore,
} from "./readinessStore";
import { useSettingsStore } from "./settingsStore";

const model = (id: string, engine_type: string, is_downloaded: boolean) => ({
  id,
  name: id,
  description: "",
  filename: id,
  url: "https://models.test/" + id,
  size_mb: 1,
  is_downloaded,
  is_downloading: false,
  partial_size: 0,
  is_directory: false,
  engine_type,
});

function onPlatform(platform: string) {
  installIdentity({
    auth: new FakeAuth(),
    db: new MemoryDocumentStore(),
    config: { backend_origin: "https://app.test", identity: { web: {} as never }, platform },
  });
}

const sent = (name: string) => invoke.mock.calls.filter(([n]) => n === name);
const store = () => useReadinessStore.getState();
const refreshSettings = vi.fn(async () => undefined);

beforeEach(() => {
  invoke.mockClear();
  handlers.clear();
  resetReadinessForTests();
  onPlatform("macos");
  refreshSettings.mockClear();
  useSettingsStore.setState({ refreshSettings });
  answers = {
    microphone_permission_status: "granted",
    is_system_audio_available: true,
    is_accessibility_trusted: false,
    get_available_models: [],
    get_current_model: "",
    get_recommended_first_model: "parakeet-tdt-0.6b-v3",
    download_model: null,
    set_active_model: null,
  };
});

describe("refresh", () => {
  it("shares one run between calls made at the same moment", async () => {
    await Promise.all([store().refresh(), store().refresh()]);
    for (const name of ["microphone_permission_status", "is_system_audio_available", "is_accessibility_trusted"]) {
      expect(sent(name)).toHaveLength(1);
    }
    // Settled: the next call is a run of its own.
    await store().refresh();
    expect(sent("microphone_permission_status")).toHaveLength(2);
  });

  it("reads accessibility from the trust on macOS and Linux, and as not required elsewhere", async () => {
    await store().refresh();
    expect(store()).toMatchObject({ checked: true, mac: true, microphone: "granted", accessibility: "not_determined" });
    expect(isRecordingReady(store())).toBe(false);

    // A Linux desktop whose accessibility support is off exposes no other app's field.
    onPlatform("linux");
    await store().refresh();
    expect(store()).toMatchObject({ mac: false, accessibility: "not_determined" });
    expect(isRecordingReady(store())).toBe(false);
    answers.is_accessibility_trusted = true;
    await store().refresh();
    expect(store()).toMatchObject({ mac: false, accessibility: "granted" });
    expect(isRecordingReady(store())).toBe(true);

    answers.is_accessibility_trusted = false;
    onPlatform("windows");
    await store().refresh();
    expect(store()).toMatchObject({ mac: false, accessibility: "not_required" });
    expect(isRecordingReady(store())).toBe(true);
  });

  it("a failed permission query marks everything unknown with its text", async () => {
    answers.is_accessibility_trusted = new CommandError("is_accessibility_trusted", "boom");
    await store().refresh();
    expect(store()).toMatchObject({
      checked: true,
      microphone: "unknown",
      accessibility: "unknown",
      callAudioSupported: false,
      permissionError: PERMISSIONS_CHECK_FAILED,
    });
  });

  it("counts only a downloaded transcription model that is selected", async () => {
    answers.get_available_models = [model("uzu-note", "Uzu", true), model("whisper-small", "Whisper", true)];
    answers.get_current_model = "uzu-note";
    await store().refresh();
    expect(store().modelReady).toBe(false);
    answers.get_current_model = "whisper-small";
    await store().refresh();
    expect(store().modelReady).toBe(true);
  });
});

describe("prepare", () => {
  it("selects a downloaded model that is not selected, without a download", async () => {
    answers.get_available_models = [model("uzu-note", "Uzu", true), model("whisper-small", "Whisper", true)];
    await store().prepare();
    expect(sent("download_model")).toHaveLength(0);
    expect(sent("set_active_model")).toEqual([["set_active_model", { modelId: "whisper-small" }]]);
    expect(refreshSettings).toHaveBeenCalledTimes(1);
    expect(store()).toMatchObject({ modelReady: true, progress: 100, preparing: false, preparationAttempted: true });
  });

  it("downloads the recommended model when only an on-device note model is downloaded, showing its progress", async () => {
    answers.get_available_models = [model("uzu-note", "Uzu", true), model("parakeet-tdt-0.6b-v3", "Parakeet", false)];
    let finish!: () => void;
    answers.download_model = () => new Promise<null>((r) => (finish = () => r(null)));
    const running = store().prepare();
    await vi.waitFor(() => expect(sent("download_model")).toHaveLength(1));
    expect(sent("download_model")[0][1]).toEqual({ modelId: "parakeet-tdt-0.6b-v3" });
    const progress = handlers.get("model-download-progress")!;
    progress({ payload: { model_id: "other", percentage: 90 } });
    progress({ payload: { model_id: "parakeet-tdt-0.6b-v3", percentage: 41.6 } });
    expect(store()).toMatchObject({ preparing: true, progress: 42 });
    // A second request while one runs answers that run.
    expect(store().prepare()).toBe(running);
    expect(sent("get_available_models")).toHaveLength(1);
    finish();
    await running;
    expect(sent("set_active_model")[0][1]).toEqual({ modelId: "parakeet-tdt-0.6b-v3" });
    expect(handlers.has("model-download-progress")).toBe(false);
  });

  it("a failed download says so and whether the cloud answers, and a retry skips the download once the file is there", async () => {
    answers.download_model = new CommandError("download_model", "Failed to download model: HTTP 503");
    answers.native_http_request = [404, ""];
    await store().prepare();
    expect(store()).toMatchObject({ error: MODEL_DOWNLOAD_FAILED, cloudReachable: true, preparing: false, modelReady: false });
    // The check after it keeps the preparation's text.
    await store().refresh();
    expect(store().error).toBe(MODEL_DOWNLOAD_FAILED);
    answers.native_http_request = new CommandError("native_http_request", "Connection refused");
    await store().prepare();
    expect(store()).toMatchObject({ error: MODEL_DOWNLOAD_FAILED, cloudReachable: false });

    answers.get_available_models = [model("parakeet-tdt-0.6b-v3", "Parakeet", true)];
    await store().prepare();
    expect(sent("download_model")).toHaveLength(2);
    expect(store()).toMatchObject({ error: null, modelReady: true });
  });

  it("a failure after the download reports the interruption", async () => {
    answers.get_available_models = [model("whisper-small", "Whisper", true)];
    answers.set_active_model = new CommandError("set_active_model", "Model failed to load");
    await store().prepare();
    expect(store()).toMatchObject({ error: PREPARATION_INTERRUPTED, preparing: false, modelReady: false });
  });
});

describe("enableCallAudio", () => {
  it.each([
    ["unsupported on macOS", { supported: false, mac: true }, {}, false, CALL_AUDIO_NEEDS_NEWER_MACOS],
    ["unsupported elsewhere", { supported: false, mac: false }, {}, false, CALL_AUDIO_UNAVAILABLE],
    [
      "unsupported on Linux",
      { supported: false, mac: false, platform: "linux" },
      {},
      false,
      CALL_AUDIO_NEEDS_SOUND_SERVER,
    ],
    ["refused", { supported: true, mac: true }, { request_system_audio_permission: false }, false, CALL_AUDIO_NOT_GRANTED],
    [
      "failed",
      { supported: true, mac: true },
      { request_system_audio_permission: true, change_system_audio_enabled_setting: new Error("x") },
      false,
      CALL_AUDIO_FAILED,
    ],
    [
      "granted",
      { supported: true, mac: true },
      { request_system_audio_permission: true, change_system_audio_enabled_setting: null },
      true,
      null,
    ],
  ])("%s", async (_name, machine, extra, result, text) => {
    if ("platform" in machine) onPlatform(machine.platform as string);
    useReadinessStore.setState({ callAudioSupported: machine.supported, mac: machine.mac, permissionError: "old" });
    Object.assign(answers, extra);
    expect(await store().enableCallAudio()).toBe(result);
    expect(store().permissionError).toBe(text);
    if (result) {
      expect(sent("change_system_audio_enabled_setting")[0][1]).toEqual({ enabled: true });
      expect(refreshSettings).toHaveBeenCalled();
    }
  });
});
