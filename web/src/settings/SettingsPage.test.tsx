// @vitest-environment happy-dom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CommandError } from "../bridge/commandError";
import { buttonIn, labelled, settle, typeInto } from "../testing/dom";
import { emitFake, fakeEventsModule } from "../testing/fakeEvents";
import { mountPerTest } from "../testing/mount";

let answers: Record<string, unknown> = {};
const invoke = vi.fn(async (name: string, _args?: unknown) => {
  const a = answers[name];
  if (a instanceof Error) throw a;
  return typeof a === "function" ? (a as (args: unknown) => unknown)(_args) : (a ?? null);
});
vi.mock("../bridge/invoke", () => ({
  invoke: (...a: [string, unknown]) => invoke(...a),
  invokeKeepalive: () => undefined,
}));
vi.mock("../events/socket", () => fakeEventsModule);

import type { WorkspaceControls } from "../lib/workspace";
import { RecordingEventProcessor } from "../scribe/recordingEventProcessor";
import { MemoryDocumentStore } from "../identity/documentStore";
import { installIdentity } from "../identity/identity";
import { resetAuthStoreForTests, useAuthStore } from "../stores/authStore";
import { resetCompanionStoreForTests, useCompanionStore } from "../stores/companionStore";
import { useSettingsStore } from "../stores/settingsStore";
import { snapshotOf } from "../testing/companion";
import { FakeAuth, FakeUser } from "../testing/fakeAuth";
import { ModelSelector } from "./ModelSelector";
import { OfflineAiModelEntry } from "./OfflineAiModelEntry";
import { SettingsPage } from "./SettingsPage";
import { useMainWindowSizeMemory, WINDOW_SIZE_KEY } from "./windowSizeMemory";

const page = mountPerTest();
const sent = (name: string) => invoke.mock.calls.filter(([n]) => n === name).map(([, a]) => a);
const names = () => invoke.mock.calls.map(([n]) => n);
const tab = (label: string) => [...page.host.querySelectorAll<HTMLButtonElement>("[role=tab]")].find((t) => t.textContent === label);
const tabLabels = () => [...page.host.querySelectorAll("[role=tab]")].map((t) => t.textContent);
const shell: WorkspaceControls = { uid: "ada", openSetup: vi.fn(), openUnlock: vi.fn(), setPageMessage: vi.fn(), clearPageMessage: vi.fn(), openNote: vi.fn(), openShortcutSettings: vi.fn() };

beforeEach(() => {
  invoke.mockClear();
  localStorage.clear();
  resetAuthStoreForTests();
  resetCompanionStoreForTests();
  installIdentity({
    auth: new FakeAuth(),
    db: new MemoryDocumentStore(),
    config: { backend_origin: "https://app.test", identity: { web: {} as never }, platform: "linux" },
  });
  useAuthStore.setState({ isLoading: false, user: new FakeUser("ada", "ada@clinic.test", "Ada") });
  const settings = { privacy_mode_enabled: false, debug_mode: false, custom_words: [], selected_language: "de" };
  useSettingsStore.setState({
    settings,
    isLoading: false,
    isUpdating: {},
    audioDevices: [{ index: "default", name: "Default", is_default: true }],
    refreshSettings: async () => undefined,
  });
  answers = {
    // Every snapshot carries the settings, and the page's copy follows them.
    get_companion_snapshot: snapshotOf({ settings: settings as never }),
    get_current_model: "",
    get_available_models: [],
    get_app_dir_path: "/home/ada/.local/share/com.corvale.app",
    get_build_identity: { version: "0.6.1", buildId: "abc123", executable: "/opt/corvale", resumeSetup: false },
    get_offline_password_status: { is_set: false, is_unlocked: false },
    is_privacy_mode_available: true,
    "plugin:app|version": "0.6.1",
  };
});
afterEach(() => {
  vi.useRealTimers();
});

async function mount(props: { recordingBusy?: boolean } = {}) {
  act(() => page.root.render(<SettingsPage shell={shell} initialTab="recording" recordingBusy={props.recordingBusy ?? false} />));
  await settle();
}

describe("SettingsPage", () => {
  it("shows five tabs with roving focus, and Debug with the data folder once debug mode is on", async () => {
    await mount();
    expect(page.text()).toContain("MAKE YOURSELF AT HOME");
    expect(tabLabels()).toEqual(["Recording & notes", "Privacy & storage", "Appearance", "Account", "Advanced"]);
    expect(tab("Recording & notes")!.tabIndex).toBe(0);
    expect(tab("Advanced")!.tabIndex).toBe(-1);
    tab("Recording & notes")!.focus();
    act(() => void tab("Recording & notes")!.dispatchEvent(new KeyboardEvent("keydown", { key: "End", bubbles: true })));
    expect(document.activeElement).toBe(tab("Advanced"));
    expect(tab("Advanced")!.getAttribute("aria-selected")).toBe("true");
    act(() => void tab("Advanced")!.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowRight", bubbles: true })));
    expect(document.activeElement).toBe(tab("Recording & notes"));
    expect(page.text()).toContain("Corvale 0.6.1 · Build information");

    const debugOn = { ...useSettingsStore.getState().settings, debug_mode: true };
    answers.get_companion_snapshot = snapshotOf({ settings: debugOn as never });
    act(() => useSettingsStore.setState({ settings: debugOn }));
    act(() => tab("Debug")!.click());
    await settle();
    expect(page.text()).toContain("App Data Directory");
    expect(page.text()).toContain("/home/ada/.local/share/com.corvale.app");
  });

  it("locks the recording, privacy and advanced tabs during a visit and keeps sign-out away", async () => {
    useCompanionStore.setState({ snapshot: snapshotOf({ phase: "recording", operationId: "op-1" }) });
    await mount();
    const locked = () => page.host.querySelector("fieldset")?.disabled ?? false;
    expect(page.text()).toContain("Finish this visit to change recording settings. Pausing keeps the same visit open.");
    expect(locked()).toBe(true);
    for (const label of ["Privacy & storage", "Advanced"]) {
      act(() => tab(label)!.click());
      await settle();
      expect(locked()).toBe(true);
    }
    act(() => tab("Appearance")!.click());
    expect(locked()).toBe(false);
    act(() => tab("Account")!.click());
    await settle();
    const signOut = buttonIn(page.host, "Sign out")!;
    expect(signOut.disabled).toBe(true);
    expect(signOut.title).toBe("Finish the current visit before signing out");
  });

  it("adds a dictionary word once and shows its chip", async () => {
    answers.update_custom_words = null;
    await mount();
    typeInto(labelled(page.host, "Add a custom word")!, "Adalimumab, adalimumab ,  ADALIMUMAB");
    await act(async () => buttonIn(page.host, "Add")!.click());
    await settle();
    expect(sent("update_custom_words")).toEqual([{ words: ["Adalimumab"] }]);
    expect(page.host.querySelectorAll("[aria-label^='Remove ']")).toHaveLength(1);
    expect(buttonIn(page.host, "Remove Adalimumab")).toBeTruthy();
  });

  it("locks the language to Auto while the self-detecting model is selected", async () => {
    answers.get_current_model = "parakeet-tdt-0.6b-v3";
    await mount();
    const button = () => page.host.querySelector<HTMLButtonElement>("[aria-label^='Language:']")!;
    expect(button().textContent).toContain("Auto");
    expect(button().disabled).toBe(true);
    expect(page.text()).toContain("Corvale model automatically detects the language.");
    answers.get_current_model = "small";
    act(() => emitFake("model-state-changed", { event_type: "loading_completed", model_id: "small" }));
    await settle();
    expect(button().textContent).toContain("German");
    expect(button().disabled).toBe(false);
  });

  it("closes the language list with Escape from a language as from the search field", async () => {
    await mount();
    const button = page.host.querySelector<HTMLButtonElement>("[aria-label^='Language:']")!;
    act(() => button.click());
    const option = buttonIn(page.host, "French")!;
    option.focus();
    act(() => void option.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(buttonIn(page.host, "French")).toBeFalsy();
    expect(document.activeElement).toBe(button);
  });

  it("stops a cloud note being written before offline processing is switched", async () => {
    const cancelGeneration = vi
      .spyOn(RecordingEventProcessor.getInstance(), "cancelGeneration")
      .mockImplementation(() => expect(names()).not.toContain("change_privacy_mode_enabled_setting"));
    act(() => page.root.render(<SettingsPage shell={shell} initialTab="privacy" recordingBusy={false} />));
    await settle();
    const toggle = page.host.querySelector<HTMLInputElement>("input[role=switch]")!;
    await act(async () => toggle.click());
    await settle();
    expect(cancelGeneration).toHaveBeenCalledTimes(1);
    cancelGeneration.mockRestore();
    expect(sent("change_privacy_mode_enabled_setting")).toEqual([{ enabled: true }]);
    expect(page.text()).toContain("Offline AI Model");
  });

  it("shows an overlay position of none as hidden on the right side", async () => {
    act(() => useSettingsStore.setState({ settings: { ...useSettingsStore.getState().settings, overlay_position: "none", overlay_visibility: "always" } }));
    await mount();
    act(() => tab("Appearance")!.click());
    const values = [...page.host.querySelectorAll(".option-menu__value")].map((v) => v.textContent);
    expect(values).toEqual(["Hidden", "Right side (default)"]);
  });

  it("shows the refusal to open the browser with the web application's host", async () => {
    answers["plugin:opener|open_url"] = new CommandError("plugin:opener|open_url", "no browser");
    act(() => page.root.render(<SettingsPage shell={shell} initialTab="account" recordingBusy={false} />));
    await settle();
    await act(async () => buttonIn(page.host, "Manage account on Corvale")!.click());
    await settle();
    expect(page.host.querySelector("[role=alert]")?.textContent).toBe("Couldn’t open your browser. Please visit app.test.");
  });
});

describe("main window size memory", () => {
  function Memory() {
    useMainWindowSizeMemory();
    return null;
  }
  const resize = async () => {
    act(() => emitFake("window-resized", { width: 1, height: 1 }));
    await act(async () => vi.advanceTimersByTimeAsync(400));
  };

  it("opens within bounds and stores settled sizes worth keeping, never while maximized", async () => {
    vi.useFakeTimers();
    localStorage.setItem(WINDOW_SIZE_KEY, JSON.stringify({ width: 600, height: 400 }));
    let inner = { width: 2240, height: 1560 };
    let maximized = false;
    Object.assign(answers, {
      "plugin:window|current_monitor": { name: null, position: { x: 0, y: 0 }, size: { width: 2880, height: 1800 }, scale_factor: 2 },
      "plugin:window|inner_size": () => inner,
      "plugin:window|scale_factor": 2,
      "plugin:window|is_maximized": () => maximized,
      "plugin:window|is_minimized": false,
    });
    act(() => page.root.render(<Memory />));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(sent("plugin:window|set_size")).toEqual([{ label: "main", width: 720, height: 560 }]);

    act(() => emitFake("window-resized", {}));
    await act(async () => vi.advanceTimersByTimeAsync(300));
    expect(sent("plugin:window|inner_size")).toHaveLength(0); // restarted by the next one
    await resize();
    expect(localStorage.getItem(WINDOW_SIZE_KEY)).toBe(JSON.stringify({ width: 1120, height: 780 }));

    localStorage.setItem(WINDOW_SIZE_KEY, "kept");
    inner = { width: 1400, height: 1300 }; // 700 logical wide
    await resize();
    expect(localStorage.getItem(WINDOW_SIZE_KEY)).toBe("kept");
    maximized = true;
    inner = { width: 2000, height: 1600 };
    await resize();
    expect(localStorage.getItem(WINDOW_SIZE_KEY)).toBe("kept");
    maximized = false;
    await resize();
    expect(localStorage.getItem(WINDOW_SIZE_KEY)).toBe(JSON.stringify({ width: 1000, height: 800 }));
  });
});

describe("ModelSelector", () => {
  const info = (id: string, name: string, downloaded: boolean, engine = "Whisper") => ({
    id, name, description: `${name} model`, filename: id, url: null, size_mb: 100, is_downloaded: downloaded,
    is_downloading: false, partial_size: 0, is_directory: false, engine_type: engine,
  });
  const status = () => page.host.querySelector("[aria-label='Transcription model']")!.getAttribute("title");

  it("says a model is needed when nothing is there", async () => {
    act(() => page.root.render(<ModelSelector />));
    await settle();
    expect(status()).toBe("Model status: No Model - Download Required");
    act(() => buttonIn(page.host, "Transcription model")!.click());
    expect(page.text()).toContain("No models available");
  });

  it("follows a download with its speed and selects the model half a second after it completes", async () => {
    vi.useFakeTimers();
    const now = vi.spyOn(Date, "now");
    Object.assign(answers, {
      get_available_models: [info("small", "Corvale Mini", true), info("medium", "Corvale Medium", false), info("uzu-qwen3-0.6b", "Offline", false, "Uzu")],
      get_current_model: "small",
      get_transcription_model_status: "small",
    });
    act(() => page.root.render(<ModelSelector />));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(status()).toBe("Model status: Corvale Mini");
    act(() => buttonIn(page.host, "Transcription model")!.click());
    expect(page.text()).toContain("Available Transcription Models");
    expect(page.text()).toContain("Download Transcription Models");
    expect(page.text()).not.toContain("Offline");
    const mb = 1048576;
    for (const [t, bytes] of [[0, 0], [1000, 10 * mb], [1300, 30 * mb], [2000, 10 * mb]]) {
      now.mockReturnValue(t);
      act(() => emitFake("model-download-progress", { model_id: "medium", downloaded: bytes, total: 100 * mb, percentage: 12.4 }));
    }
    expect(status()).toBe("Model status: Downloading 12%");
    expect(page.text()).toContain("8.0MB/s");
    act(() => emitFake("model-state-changed", { event_type: "unloaded_due_to_idle", model_id: "small" }));
    expect(status()).toBe("Model status: Downloading 12%");

    act(() => emitFake("model-download-complete", "medium"));
    await act(async () => vi.advanceTimersByTimeAsync(499));
    expect(sent("set_active_model")).toEqual([]);
    await act(async () => vi.advanceTimersByTimeAsync(1));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(sent("set_active_model")).toEqual([{ modelId: "medium" }]);
    now.mockRestore();
  });

  it("leaves the offline note model's download to the privacy settings", async () => {
    vi.useFakeTimers();
    Object.assign(answers, {
      get_available_models: [info("small", "Corvale Mini", true), info("uzu-qwen3-0.6b", "Offline", false, "Uzu")],
      get_current_model: "small",
      get_transcription_model_status: "small",
    });
    act(() => page.root.render(<ModelSelector />));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    act(() => emitFake("model-download-progress", { model_id: "uzu-qwen3-0.6b", downloaded: 1, total: 2, percentage: 50 }));
    expect(status()).toBe("Model status: Corvale Mini");
    expect(page.host.querySelector("[role=progressbar]")).toBeNull();
    act(() => emitFake("model-download-complete", "uzu-qwen3-0.6b"));
    await act(async () => vi.advanceTimersByTimeAsync(1000));
    expect(sent("set_active_model")).toEqual([]);
    expect(status()).toBe("Model status: Corvale Mini");
  });
});

it("offers the offline model at 1.1 GB while its size is unknown", async () => {
  answers.get_model_info = null;
  act(() => page.root.render(<OfflineAiModelEntry />));
  await settle();
  expect(buttonIn(page.host, "📥 Download Offline AI Model (~1.1GB)")).toBeTruthy();
});
