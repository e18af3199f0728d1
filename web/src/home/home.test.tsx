// @vitest-environment happy-dom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { emitFake, fakeEventsModule } from "../testing/fakeEvents";
vi.mock("../events/socket", () => fakeEventsModule);
let answers: Record<string, unknown> = {};
const invoke = vi.fn(async (name: string, _args?: unknown) => {
  const a = answers[name];
  if (a instanceof Error) throw a;
  return typeof a === "function" ? (a as () => unknown)() : (a ?? null);
});
vi.mock("../lib/nativeHttp", () => ({ getBackendOrigin: async () => "https://app.test" }));
vi.mock("../bridge/invoke", () => ({ invoke: (...a: [string, unknown]) => invoke(...a) }));

import type { CompanionSnapshot } from "../commands/overlay";
import { MemoryDocumentStore } from "../identity/documentStore";
import { installIdentity } from "../identity/identity";
import { WorkspaceShell } from "../shell/WorkspaceShell";
import { resetAuthStoreForTests, useAuthStore } from "../stores/authStore";
import { resetCompanionStoreForTests } from "../stores/companionStore";
import { resetReadinessForTests } from "../stores/readinessStore";
import { useSettingsStore } from "../stores/settingsStore";
import { usePromptsStore } from "../stores/promptsStore";
import { useWorkspaceRecordingStore } from "../stores/workspaceRecordingStore";
import { snapshotOf } from "../testing/companion";
import { buttonIn } from "../testing/dom";
import { FakeAuth, FakeUser } from "../testing/fakeAuth";
import { mountPerTest } from "../testing/mount";
import { resetHomeForTests } from "./homeRecording";

const page = mountPerTest();
const calls = (name: string) => invoke.mock.calls.filter(([n]) => n === name);
const flush = () => act(async () => void (await vi.advanceTimersByTimeAsync(0)));
const dialog = () => page.host.querySelector("[role=dialog]")?.getAttribute("aria-label") ?? null;
const card = () => page.host.querySelector<HTMLElement>(".home-card")!;
const dock = () => page.host.querySelector<HTMLElement>(".recording-dock")!;
const click = (b: HTMLButtonElement, detail = 1) =>
  act(() => void b.dispatchEvent(new MouseEvent("click", { bubbles: true, detail })));

let snapshot: CompanionSnapshot;
const settings = (over: Record<string, unknown> = {}) =>
  ({ ai_scribe_enabled: true, privacy_mode_enabled: false, ...over }) as CompanionSnapshot["settings"];
const context = (operationId: string, userId = "ada") => ({ userId, operationId, userGeneration: 1, recordingGeneration: 1 });

beforeEach(() => {
  vi.useFakeTimers();
  invoke.mockClear();
  localStorage.clear();
  resetReadinessForTests();
  resetAuthStoreForTests();
  resetCompanionStoreForTests();
  resetHomeForTests();
  installIdentity({
    auth: new FakeAuth(),
    db: new MemoryDocumentStore(),
    config: { backend_origin: "https://app.test", identity: { web: {} as never }, platform: "macos" },
  });
  useAuthStore.setState({ isLoading: false, user: new FakeUser("ada", "ada@clinic.test", "Ada") });
  useSettingsStore.setState({ settings: settings(), isLoading: false, refreshSettings: async () => undefined });
  // The walkthrough is seen: these tests are about recording.
  localStorage.setItem("corvale-walkthrough-v1:ada", "done");
  snapshot = snapshotOf({ settings: settings() });
  answers = {
    microphone_permission_status: "granted",
    is_system_audio_available: true,
    is_accessibility_trusted: true,
    get_available_models: [{ id: "parakeet", is_downloaded: true, engine_type: "Parakeet" }],
    get_current_model: "parakeet",
    get_build_identity: { version: "0.6.1", buildId: "b", executable: null, resumeSetup: false },
    get_available_microphones: [{ index: "default", name: "Default", is_default: true }],
    get_companion_snapshot: () => snapshot,
  };
});
afterEach(() => vi.useRealTimers());

async function mount() {
  act(() => page.root.render(<WorkspaceShell />));
  await flush();
  await flush();
}

function showSnapshot(over: Partial<CompanionSnapshot>) {
  snapshot = snapshotOf({ revision: snapshot.revision + 1, settings: snapshot.settings, ...over });
  act(() => emitFake("companion-changed", snapshot));
}

describe("Home recording", () => {
  it("shows the card and the dock by state, with uncapped minutes in both", async () => {
    await mount();
    expect(card().textContent).toContain("Your day, with less admin.");
    expect(card().querySelector(".home-card__status")?.textContent).toBe("Ready");
    expect(buttonIn(card(), "Start recording")).toBeDefined();
    expect(dock().textContent).toContain("Ready when you are");

    showSnapshot({ phase: "recording", elapsed: 3725, operationId: "op-1", activeMicrophone: "USB Mic" });
    expect(card().querySelector(".home-card__duration")?.textContent).toBe("62:05");
    expect(card().querySelector(".home-card__status")?.textContent).toBe("Recording");
    expect(dock().querySelector(".recording-dock__status")?.textContent).toBe("62:05");
    expect(dock().textContent).toContain("USB Mic");
    expect(buttonIn(card(), "Finish recording")).toBeDefined();
    expect(card().textContent).toContain("Finish this visit to change mode or microphone.");

    showSnapshot({ phase: "paused", elapsed: 3725, operationId: "op-1" });
    expect(dock().querySelector(".recording-dock__status")?.textContent).toBe("Paused · 62:05");
    expect(buttonIn(card(), "Resume visit")?.disabled).toBe(false);

    showSnapshot({ phase: "finished", elapsed: 12, operationId: null });
    expect(card().querySelector(".home-card__status")?.textContent).toBe("Complete");
    expect(buttonIn(card(), "New recording")).toBeDefined();
    expect(card().textContent).toContain("Recording complete.");
  });

  it("the template picker explains itself while a visit runs, and is gone in Dictation mode", async () => {
    await mount();
    act(() =>
      usePromptsStore.setState({
        defaultPrompts: [{ id: "soap", name: "SOAP Note (Standard)", description: "", useCount: 0 }],
        loading: false,
        error: null,
      }),
    );
    const picker = () => card().querySelector<HTMLButtonElement>("[aria-label='Recording template']");
    expect(picker()?.title).toBe("SOAP Note (Standard)");
    showSnapshot({ phase: "recording", operationId: "op-1" });
    // The hover text of the disabled trigger itself, not only of the box around it.
    expect(picker()?.disabled).toBe(true);
    expect(picker()?.title).toBe("Finish this visit to change the template.");
    showSnapshot({ phase: "idle", operationId: null, settings: settings({ ai_scribe_enabled: false }) });
    expect(picker()).toBeNull();
  });

  it("the eyebrow follows the date while the window stays open", async () => {
    vi.setSystemTime(new Date(2026, 2, 9, 23, 59, 58));
    await mount();
    const eyebrow = () => card().querySelector(".home-card__eyebrow")?.textContent;
    const before = eyebrow();
    await act(async () => void (await vi.advanceTimersByTimeAsync(3000)));
    expect(eyebrow()).not.toBe(before);
    expect(eyebrow()).toBe(new Date(2026, 2, 10).toLocaleDateString(undefined, { weekday: "long", month: "long", day: "numeric" }).toUpperCase());
  });

  it("a double start sends one command, then finishing sends the snapshot's operation", async () => {
    let release!: () => void;
    answers.start_workspace_recording = () => new Promise<null>((r) => (release = () => r(null)));
    await mount();
    const start = buttonIn(card(), "Start recording")!;
    click(start);
    click(start, 2);
    click(start);
    await flush();
    expect(calls("start_workspace_recording")).toHaveLength(1);
    expect(card().querySelector(".home-card__status")?.textContent).toBe("Preparing…");
    snapshot = snapshotOf({ revision: 5, phase: "recording", operationId: "op-7", settings: snapshot.settings });
    release();
    await flush();
    expect(useWorkspaceRecordingStore.getState().phase).toBe("recording");
    const finish = buttonIn(card(), "Finish recording")!;
    expect(document.activeElement).toBe(finish);
    click(finish);
    await flush();
    expect(calls("finish_visit").map(([, a]) => a)).toEqual([{ operationId: "op-7" }]);
    expect(useWorkspaceRecordingStore.getState().phase).toBe("processing");
  });

  it("with the microphone denied, Start opens the setup and sends nothing", async () => {
    await mount();
    answers.microphone_permission_status = "denied";
    click(buttonIn(card(), "Start recording")!);
    await flush();
    expect(dialog()).toBe("Set up Corvale");
    expect(calls("start_workspace_recording")).toHaveLength(0);
    expect(useWorkspaceRecordingStore.getState().phase).toBe("idle");
  });

  it("without a ready model, Start prepares one and says so instead of recording", async () => {
    answers.get_current_model = "";
    answers.get_available_models = [];
    answers.get_recommended_first_model = "parakeet";
    answers.download_model = () => new Promise(() => undefined);
    await mount();
    invoke.mockClear();
    click(buttonIn(card(), "Start recording")!);
    await flush();
    expect(page.text()).toContain("Getting recording ready. You can browse your notes while this finishes.");
    expect(calls("start_workspace_recording")).toHaveLength(0);
    expect(dock().textContent).toContain("Getting recording ready · 0%");
  });

  it("the getting-ready message ends with the preparation; in Dictation mode Start records through the cloud", async () => {
    answers.get_current_model = "";
    answers.get_available_models = [];
    answers.get_recommended_first_model = "parakeet";
    let fail!: (e: Error) => void;
    answers.download_model = () => new Promise((_, reject) => (fail = reject));
    await mount();
    click(buttonIn(card(), "Start recording")!);
    await flush();
    expect(page.text()).toContain("Getting recording ready. You can browse your notes while this finishes.");
    act(() => fail(new Error("Connection refused")));
    await flush();
    expect(page.text()).not.toContain("Getting recording ready. You can browse");
    expect(page.text()).toContain("The speech model couldn’t be downloaded");

    useSettingsStore.setState({ settings: { ...useSettingsStore.getState().settings!, ai_scribe_enabled: false } });
    invoke.mockClear();
    click(buttonIn(card(), "Start recording")!);
    await flush();
    expect(calls("start_workspace_recording")).toHaveLength(1);
  });

  it("a slow readiness check fails the start with its message", async () => {
    await mount();
    answers.microphone_permission_status = () => new Promise(() => undefined);
    click(buttonIn(card(), "Start recording")!);
    await act(async () => void (await vi.advanceTimersByTimeAsync(15000)));
    expect(useWorkspaceRecordingStore.getState()).toMatchObject({
      phase: "error",
      error: "Recording setup is taking too long. Please try again.",
    });
    expect(page.text()).toContain("Recording setup is taking too long. Please try again.");
  });

  it("takes a recording error only for the operation the companion shows, and other workspace events", async () => {
    await mount();
    showSnapshot({ phase: "recording", operationId: "op-1" });
    act(() => emitFake("workspace-recording-error", { context: context("op-other"), data: { message: "Other failed" } }));
    act(() => emitFake("workspace-recording-error", { context: context("op-1", "bob"), data: { message: "Bob's" } }));
    expect(useWorkspaceRecordingStore.getState().error).toBeNull();
    act(() => emitFake("workspace-recording-error", { context: context("op-1"), data: { message: "Microphone lost" } }));
    expect(useWorkspaceRecordingStore.getState()).toMatchObject({ phase: "error", error: "Microphone lost" });
    expect(page.text()).toContain("Microphone lost");

    // A new operation starts clean.
    showSnapshot({ phase: "recording", operationId: "op-2" });
    expect(useWorkspaceRecordingStore.getState().error).toBeNull();

    act(() => emitFake("active-visit-before-quit", null));
    expect(page.text()).toContain("Your visit is still open. Finish it or discard it from the Overlay menu before quitting.");
    act(() => emitFake("recording-setup-needed", { message: "Finish sign-in and the walkthrough first.", permissions: true }));
    expect(page.text()).toContain("Finish sign-in and the walkthrough first.");
    expect(dialog()).toBe("Set up Corvale");
  });

  it("takes a setup message back once it no longer stands in the way", async () => {
    const preparing = "Preparing recording. Open Corvale to check progress.";
    await mount();
    for (const [name, after] of [
      ["Dictation mode needs no model", { setupMessage: null }],
      ["a recording started", { setupMessage: null, phase: "recording", operationId: "op-9" }],
    ] as const) {
      showSnapshot({ setupMessage: preparing, phase: "idle", operationId: null });
      act(() => emitFake("recording-setup-needed", { message: preparing, permissions: false }));
      // Another snapshot that still needs the setup keeps it.
      showSnapshot({ setupMessage: preparing, elapsed: 1 });
      expect(page.text(), name).toContain(preparing);
      showSnapshot(after);
      expect(page.text(), name).not.toContain(preparing);
    }
    // Another message in its place is left alone.
    showSnapshot({ setupMessage: preparing, phase: "idle", operationId: null });
    act(() => emitFake("recording-setup-needed", { message: preparing, permissions: false }));
    act(() => emitFake("active-visit-before-quit", null));
    showSnapshot({ setupMessage: null });
    expect(page.text()).toContain("Your visit is still open.");
  });

  it("reports the companion ready, and rehearsing while the walkthrough opens by itself for a new user", async () => {
    localStorage.clear();
    await mount();
    expect(dialog()).toBe("Corvale walkthrough");
    const ready = calls("set_companion_ready").map(([, a]) => a);
    expect(ready.at(-1)).toEqual({ ready: false, rehearsing: true });
    act(() => buttonIn(page.host, "Skip guide")!.click());
    await flush();
    expect(localStorage.getItem("corvale-walkthrough-v1:ada")).toBe("done");
    expect(dialog()).toBeNull();
    expect(calls("set_companion_ready").at(-1)?.[1]).toEqual({ ready: true, rehearsing: false });
    act(() => page.root.render(<></>));
    await flush();
    expect(calls("set_companion_ready").at(-1)?.[1]).toEqual({ ready: false, rehearsing: false });
  });

  it("sends one readiness report at a time, so the last one the back end sees is the last one made", async () => {
    localStorage.clear();
    const releases: (() => void)[] = [];
    answers.set_companion_ready = () => new Promise<null>((r) => releases.push(() => r(null)));
    await mount();
    expect(dialog()).toBe("Corvale walkthrough");
    expect(calls("set_companion_ready").map(([, a]) => a)).toEqual([{ ready: true, rehearsing: false }]);
    releases.shift()!();
    await flush();
    expect(calls("set_companion_ready").map(([, a]) => a)).toEqual([
      { ready: true, rehearsing: false },
      { ready: false, rehearsing: true },
    ]);
    releases.shift()!();
    await flush();
  });

  it("closing the walkthrough from its close control remembers it; a visit closes it without remembering", async () => {
    localStorage.clear();
    await mount();
    showSnapshot({ phase: "recording", operationId: "op-1" });
    expect(dialog()).toBeNull();
    expect(localStorage.getItem("corvale-walkthrough-v1:ada")).toBeNull();
    showSnapshot({ phase: "idle", operationId: null });
    expect(dialog()).toBe("Corvale walkthrough");
    act(() => buttonIn(page.host, "Close walkthrough")!.click());
    expect(dialog()).toBeNull();
    expect(localStorage.getItem("corvale-walkthrough-v1:ada")).toBe("done");
  });

  it("the Help page opens the walkthrough, except during a visit", async () => {
    await mount();
    act(() => buttonIn(page.host, "Help & shortcuts")!.click());
    await flush();
    expect(page.text()).toContain("Your shortcut: your recording shortcut");
    showSnapshot({ phase: "recording", operationId: "op-1" });
    act(() => buttonIn(page.host, "Try the walkthrough")!.click());
    expect(page.text()).toContain("Finish your current visit before starting the walkthrough.");
    expect(dialog()).toBeNull();
    showSnapshot({ phase: "idle", operationId: null });
    act(() => buttonIn(page.host, "Try the walkthrough")!.click());
    expect(dialog()).toBe("Corvale walkthrough");
  });
});
