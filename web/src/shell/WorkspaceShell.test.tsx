// @vitest-environment happy-dom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { mountPerTest } from "../testing/mount";

let answers: Record<string, unknown> = {};
const invoke = vi.fn(async (name: string) => {
  const a = answers[name];
  if (a instanceof Error) throw a;
  return typeof a === "function" ? (a as () => unknown)() : (a ?? null);
});
const handlers = new Map<string, (e: { payload: unknown }) => void>();
vi.mock("../bridge/invoke", () => ({ invoke: (...a: [string]) => invoke(...a) }));
vi.mock("../events/socket", () => ({
  listen: async (name: string, h: (e: { payload: unknown }) => void) => {
    handlers.set(name, h);
    return () => handlers.delete(name);
  },
  listenGuarded: (name: string, h: (e: { payload: unknown }) => void, stopped: () => boolean, keep: (f: () => void) => void) => {
    handlers.set(name, (e) => !stopped() && h(e));
    keep(() => handlers.delete(name));
  },
}));

vi.mock("../lib/nativeHttp", () => ({ getBackendOrigin: async () => "https://app.test" }));

// The views inside the frame stand in for themselves; each test draws the ones it needs.
type View<P> = (props: P) => ReactNode;
const defaults = () => ({
  HomeView: (({ nudge, recentNotes }) => (
    <>
      <p>home</p>
      {nudge}
      {recentNotes}
    </>
  )) as View<HomeSectionProps>,
  NotesSection: (() => <p>notes list</p>) as View<NotesSectionProps>,
  NoteView: (() => <p>a note</p>) as View<NoteViewProps>,
  RecentNotes: (() => null) as View<RecentNotesProps>,
  SettingsPage: (({ initialTab }) => <p>settings {initialTab}</p>) as View<SettingsSectionProps>,
  useNotesError: (_uid: string): { message: string; retry(): void } | null => null,
  useCompanionMessage: (): string | null => null,
  dismissCompanionMessages: () => undefined,
});
const stand = vi.hoisted(() => ({ views: {} as ReturnType<typeof defaults> }));
vi.mock("../home/HomeView", () => ({ HomeView: (p: HomeSectionProps) => stand.views.HomeView(p), NewRecordingButton: () => null }));
vi.mock("../home/WorkspaceRecording", () => ({ WorkspaceRecording: () => null }));
vi.mock("../home/HelpPage", () => ({ HelpSection: () => <p>help</p> }));
vi.mock("../home/homeRecording", () => ({ useRecordingBusy: () => false }));
vi.mock("../home/companionMessage", () => ({
  useCompanionMessage: () => stand.views.useCompanionMessage(),
  clearCompanionError: () => undefined,
  dismissCompanionMessages: () => stand.views.dismissCompanionMessages(),
}));
vi.mock("../indicator/InWindowRecordingIndicator", () => ({ InWindowRecordingIndicator: () => null }));
vi.mock("../notes/workspaceParts", () => ({
  NotesSection: (p: NotesSectionProps) => stand.views.NotesSection(p),
  WorkspaceNoteView: (p: NoteViewProps) => stand.views.NoteView(p),
  WorkspaceRecentNotes: (p: RecentNotesProps) => stand.views.RecentNotes(p),
  UnlockNotesForm: () => <p>unlock form</p>,
  useNotesError: (uid: string) => stand.views.useNotesError(uid),
}));
vi.mock("../settings/SettingsPage", () => ({ SettingsPage: (p: SettingsSectionProps) => stand.views.SettingsPage(p) }));
vi.mock("../settings/windowSizeMemory", () => ({ useMainWindowSizeMemory: () => undefined }));

import type { ReactNode } from "react";
import {
  NOTES_SEARCH_FIELD_ID,
  type HomeSectionProps,
  type NoteViewProps,
  type NotesSectionProps,
  type RecentNotesProps,
  type SettingsSectionProps,
} from "../lib/workspace";
import { CommandError } from "../bridge/commandError";
import { MemoryDocumentStore } from "../identity/documentStore";
import { installIdentity } from "../identity/identity";
import { resetAuthStoreForTests, useAuthStore } from "../stores/authStore";
import { MODEL_DOWNLOAD_FAILED, PREPARATION_INTERRUPTED, resetReadinessForTests } from "../stores/readinessStore";
import { resetShortcutStatusForTests } from "../stores/shortcutStatusStore";
import { useSettingsStore } from "../stores/settingsStore";
import { useWorkspaceRecordingStore } from "../stores/workspaceRecordingStore";
import { FakeAuth, FakeUser } from "../testing/fakeAuth";
import { WorkspaceShell } from "./WorkspaceShell";

const page = mountPerTest();
const sent = (name: string) => invoke.mock.calls.filter(([n]) => n === name).length;
const flush = () => act(async () => vi.advanceTimersByTimeAsync(0));
const title = () => page.host.querySelector(".workspace-topbar__title")?.textContent;
const dialog = () => page.host.querySelector("[role=dialog]")?.getAttribute("aria-label") ?? null;
const byText = (text: string) =>
  [...page.host.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent?.trim() === text)!;
const press = (key: string, init: KeyboardEventInit = {}) => {
  const e = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...init });
  act(() => void (document.activeElement ?? document.body).dispatchEvent(e));
  return e;
};

beforeEach(() => {
  vi.useFakeTimers();
  invoke.mockClear();
  handlers.clear();
  localStorage.clear();
  stand.views = defaults();
  resetReadinessForTests();
  resetShortcutStatusForTests();
  resetAuthStoreForTests();
  installIdentity({
    auth: new FakeAuth(),
    db: new MemoryDocumentStore(),
    config: { backend_origin: "https://app.test", identity: { web: {} as never }, platform: "macos" },
  });
  useAuthStore.setState({ isLoading: false, user: new FakeUser("ada", "ada@clinic.test", "Ada") });
  useSettingsStore.setState({ settings: { privacy_mode_enabled: false }, isLoading: false, refreshSettings: async () => undefined });
  answers = {
    microphone_permission_status: "granted",
    is_system_audio_available: true,
    is_accessibility_trusted: true,
    get_available_models: [],
    get_current_model: "",
    get_recommended_first_model: "parakeet-tdt-0.6b-v3",
    download_model: new CommandError("download_model", "Failed to download model: HTTP 503"),
    get_build_identity: { version: "0.6.1", buildId: "b", executable: null, resumeSetup: false },
  };
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function mount() {
  act(() => page.root.render(<WorkspaceShell />));
  await flush();
}

describe("WorkspaceShell", () => {
  it("on mount owns the Home recording store, prepares a model once and shows the failed download with a retry", async () => {
    useWorkspaceRecordingStore.setState({ owner: "bob", error: "old visit failed" });
    localStorage.setItem("corvale-compact", "true");
    await mount();
    expect(useWorkspaceRecordingStore.getState()).toMatchObject({ owner: "ada", error: null });
    expect(document.documentElement.dataset.compact).toBe("true");
    expect(title()).toBe("Home");
    expect(page.host.querySelector("[title='Account settings']")?.textContent).toBe("AAda");
    expect(sent("download_model")).toBe(1);
    const banner = page.host.querySelector(".workspace-banner--error")!;
    // The back end does not answer (native_http_request has no answer here): no cloud to offer.
    expect(banner.textContent).toBe(MODEL_DOWNLOAD_FAILED + "Retry preparation");
    // Ready permissions: no setup dialog, no nudge.
    expect(dialog()).toBeNull();
    expect(page.text()).not.toContain("Manage microphone");

    // A focus re-checks but never prepares again by itself.
    act(() => void window.dispatchEvent(new Event("focus")));
    await flush();
    expect(sent("download_model")).toBe(1);
    act(() => byText("Retry preparation").click());
    await flush();
    expect(sent("download_model")).toBe(2);
  });

  it.each([
    ["the download failed", {}, MODEL_DOWNLOAD_FAILED],
    ["the preparation broke off", { set_active_model: new CommandError("set_active_model", "Model not found") }, PREPARATION_INTERRUPTED],
  ])("offers Dictation beside the retry while AI Scribe is on and the back end answers: %s", async (_name, extra, failure) => {
    answers.native_http_request = [404, ""];
    if (failure === PREPARATION_INTERRUPTED) answers.download_model = null;
    Object.assign(answers, extra);
    useSettingsStore.setState({ settings: { privacy_mode_enabled: false, ai_scribe_enabled: true } });
    await mount();
    const banner = page.host.querySelector(".workspace-banner--error")!;
    expect(banner.textContent).toBe(failure + "Retry preparationUse Dictation");
    // In a paragraph of its own: WebKit's accessibility tree reads no bare text of an alert.
    expect(banner.querySelector("p")?.textContent).toBe(failure);
    act(() => byText("Use Dictation").click());
    await flush();
    expect(invoke.mock.calls.filter(([n]) => n === "set_recording_mode").map((c) => (c as unknown[])[1])).toEqual([
      { aiScribe: false },
    ]);
    // Privacy mode keeps everything on this computer: no cloud to offer.
    useSettingsStore.setState({ settings: { privacy_mode_enabled: true, ai_scribe_enabled: true } });
    await flush();
    expect(page.host.querySelector(".workspace-banner--error")!.textContent).toBe(failure + "Retry preparation");
  });

  it("the first check opens the setup while a permission is missing, unless it was seen; a resume reopens it", async () => {
    answers.microphone_permission_status = "denied";
    await mount();
    expect(dialog()).toBe("Set up Corvale");
    press("Escape");
    expect(dialog()).toBeNull();
    expect(localStorage.getItem("corvale-setup-seen")).toBe("true");
    expect(byText("Manage microphone, call audio & insertion permissions")).toBeTruthy();

    act(() => page.root.render(<></>));
    await mount();
    expect(dialog()).toBeNull();

    act(() => page.root.render(<></>));
    answers.get_build_identity = { version: "0.6.1", buildId: "b", executable: null, resumeSetup: true };
    await mount();
    expect(dialog()).toBe("Set up Corvale");
    act(() => byText("Continue to Corvale").click());
    expect(dialog()).toBeNull();

    act(() => void window.dispatchEvent(new Event("corvale-open-permissions")));
    expect(dialog()).toBe("Set up Corvale");
  });

  it("Cmd+K and navigate-to-section (the tray's Settings) ask before dropping an edited note; a refusal keeps it", async () => {
    const confirm = vi.fn(() => false);
    vi.stubGlobal("confirm", confirm);
    const NotesSection = ({ shell }: NotesSectionProps) => (
      <>
        <input id={NOTES_SEARCH_FIELD_ID} aria-label="Search your notes" />
        <button onClick={() => shell.openNote({ id: "n1", source: "local" })}>Open n1</button>
      </>
    );
    const NoteView = ({ note, onUnsavedEditsChange }: NoteViewProps) => (
      <button onClick={() => onUnsavedEditsChange(true)}>Edit {note.id}</button>
    );
    Object.assign(stand.views, { NotesSection, NoteView });
    await mount();
    // Nothing unsaved: Cmd+K lands in the search field on the next tick.
    press("k", { metaKey: true });
    await flush();
    expect(title()).toBe("My notes");
    expect(document.activeElement?.id).toBe(NOTES_SEARCH_FIELD_ID);
    expect(confirm).not.toHaveBeenCalled();
    const openEdited = async () => {
      act(() => byText("My notes").click());
      act(() => byText("Open n1").click());
      act(() => byText("Edit n1").click());
    };

    await openEdited();
    expect(press("k", { metaKey: true }).defaultPrevented).toBe(true);
    expect(confirm).toHaveBeenCalledWith("Discard your unsaved edits?");
    expect(byText("Edit n1")).toBeTruthy();
    press("K", { ctrlKey: true });
    expect(confirm).toHaveBeenCalledTimes(2);
    expect(byText("Edit n1")).toBeTruthy();

    act(() => handlers.get("navigate-to-section")!({ payload: "general" }));
    expect(confirm).toHaveBeenCalledTimes(3);
    expect(byText("Edit n1")).toBeTruthy();
    confirm.mockReturnValue(true);
    act(() => handlers.get("navigate-to-section")!({ payload: "general" }));
    expect(title()).toBe("Settings");
    expect(byText("Edit n1")).toBeUndefined();
    expect(page.text()).toContain("settings");

    // The privacy switch closes a note too.
    await openEdited();
    act(() => useSettingsStore.setState({ settings: { privacy_mode_enabled: true } }));
    expect(byText("Edit n1")).toBeUndefined();
    expect(byText("Open n1")).toBeTruthy();
  });

  it("a view that throws while drawing keeps the navigation and offers a reload; the log gets no note text", async () => {
    let broken = true;
    const NotesSection = ({ shell }: NotesSectionProps) => (
      <button onClick={() => shell.openNote({ id: "n1", source: "cloud" })}>Open n1</button>
    );
    const NoteView = () => {
      if (broken) throw new RangeError("Maximum call stack size exceeded while reading Patient Jane Roe");
      return <p>note drawn</p>;
    };
    Object.assign(stand.views, { NotesSection, NoteView });
    await mount();
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    act(() => byText("My notes").click());
    act(() => byText("Open n1").click());
    expect(page.text()).toContain("Something went wrong while showing this view.");
    expect(page.host.querySelector("[aria-label='Main navigation']")).not.toBeNull();
    const logged = invoke.mock.calls.filter(([n]) => n === "log_message").map((c) => JSON.stringify(c));
    expect(logged.join("")).toContain("RangeError");
    expect(logged.join("")).not.toContain("Jane");

    broken = false;
    act(() => byText("Reload this view").click());
    expect(page.text()).toContain("note drawn");
    // Another section draws afresh too.
    broken = true;
    act(() => byText("Home").click());
    expect(title()).toBe("Home");
    expect(page.text()).not.toContain("Something went wrong");
  });

  it("shows one message banner, the page's before the Home recording's, and Dismiss clears both", async () => {
    answers.get_available_models = [
      { id: "w", name: "w", description: "", filename: "w", url: null, size_mb: 1, is_downloaded: true, is_downloading: false, partial_size: 0, is_directory: false, engine_type: "Whisper" },
    ];
    answers.get_current_model = "w";
    const dismissed = vi.fn();
    Object.assign(stand.views, {
      HomeView: ({ shell }: HomeSectionProps) => <button onClick={() => shell.setPageMessage("Getting recording ready.")}>Say</button>,
      useCompanionMessage: () => "Microphone disconnected",
      dismissCompanionMessages: dismissed,
    });
    await mount();
    expect(page.host.querySelector(".workspace-banner")?.textContent).toBe("Microphone disconnected");
    act(() => useWorkspaceRecordingStore.setState({ error: "Recording failed" }));
    act(() => byText("Say").click());
    expect(page.host.querySelectorAll(".workspace-banner")).toHaveLength(1);
    expect(page.host.querySelector(".workspace-banner")?.textContent).toBe("Getting recording ready.");
    act(() => page.host.querySelector<HTMLButtonElement>("[aria-label='Dismiss message']")!.click());
    expect(useWorkspaceRecordingStore.getState().error).toBeNull();
    expect(dismissed).toHaveBeenCalled();
  });

  it("hands Home the recent notes; View all opens My notes", async () => {
    stand.views.RecentNotes = ({ onViewAll }) => <button onClick={onViewAll}>View all</button>;
    await mount();
    expect(page.text()).toContain("home");
    act(() => byText("View all").click());
    expect(title()).toBe("My notes");
    expect(page.text()).toContain("notes list");
  });

  it("puts a refused shortcut first on Home, in a paragraph, and Choose another shortcut opens the recording settings", async () => {
    installIdentity({
      auth: new FakeAuth(),
      db: new MemoryDocumentStore(),
      config: { backend_origin: "https://app.test", identity: { web: {} as never }, platform: "linux" },
    });
    answers.get_shortcut_status = [
      { id: "transcribe", binding: "option+space", registered: false, reason: "another application already uses this key combination" },
    ];
    await mount();
    await flush();
    const alert = page.host.querySelector(".workspace__shortcut-problem")!;
    expect(alert.getAttribute("role")).toBe("alert");
    expect(alert.querySelector("p")?.textContent).toBe(
      "Your shortcut Alt + Space doesn’t work: another application already uses this key combination. Choose another shortcut.",
    );
    // Above the Home section, where the clinician looks first.
    expect(page.text().indexOf("Your shortcut")).toBeLessThan(page.text().indexOf("home"));
    act(() => byText("Choose another shortcut").click());
    expect(title()).toBe("Settings");
    expect(page.text()).toContain("settings recording");

    act(() => handlers.get("shortcut-status")?.({ payload: [{ id: "transcribe", binding: "ctrl+alt+space", registered: true, reason: null }] }));
    act(() => byText("Home").click());
    expect(page.host.querySelector(".workspace__shortcut-problem")).toBeNull();
  });

  it("shows the notes failure under the message banner and Try again retries it", async () => {
    const retry = vi.fn();
    stand.views.useNotesError = (uid) => ({ message: `Failed to load scribes for ${uid}`, retry });
    await mount();
    const banner = page.host.querySelector(".workspace-banner--error")!;
    expect(banner.textContent).toBe("Failed to load scribes for adaTry again");
    act(() => byText("Try again").click());
    expect(retry).toHaveBeenCalledTimes(1);
  });

  it("collapses to icons and expands again from the top bar, remembering it", async () => {
    await mount();
    act(() => page.host.querySelector<HTMLButtonElement>("[aria-label='Collapse sidebar']")!.click());
    expect(page.host.querySelector(".sidebar--collapsed")).not.toBeNull();
    expect(localStorage.getItem("corvale-sidebar-collapsed")).toBe("true");
    expect(page.host.querySelector("[aria-label='Collapse sidebar']")).toBeNull();
    act(() => page.host.querySelector<HTMLButtonElement>("[aria-label='Expand sidebar']")!.click());
    expect(localStorage.getItem("corvale-sidebar-collapsed")).toBe("false");
    expect(page.host.querySelector("[aria-label='Expand sidebar']")).toBeNull();
  });
});
