// @vitest-environment happy-dom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { mountPerTest } from "./testing/mount";

const invoke = vi.fn(async () => null);
vi.mock("./bridge/invoke", () => ({ invoke: (...a: unknown[]) => invoke(...(a as [])) }));
// The root's parts stand in for themselves: the screens it chooses, the note work it resets.
const parts = vi.hoisted(() => ({
  fetchVersionRequirement: vi.fn(async (_current: string): Promise<unknown> => null),
  cancelGeneration: vi.fn(),
  clearQueue: vi.fn(async () => undefined),
  subscribePrompts: vi.fn((_uid?: string) => () => undefined),
}));
vi.mock("./shell/WorkspaceShell", async () => {
  const { useAuthStore } = await import("./stores/authStore");
  return { WorkspaceShell: () => <p>Workspace of {useAuthStore.getState().user?.uid}</p> };
});
vi.mock("./updates/updater", () => ({ fetchVersionRequirement: parts.fetchVersionRequirement }));
vi.mock("./updates/ForceUpdateScreen", () => ({
  ForceUpdateScreen: ({ requirement }: { requirement: { message: string } }) => <p>{requirement.message}</p>,
}));
vi.mock("./scribe/recordingEventProcessor", () => ({
  RecordingEventProcessor: {
    getInstance: () => ({ cancelGeneration: parts.cancelGeneration, clearActiveStreamingSessions: () => undefined }),
  },
}));
vi.mock("./scribe/streamingPasteQueue", () => ({ streamingPasteQueue: { clearQueue: parts.clearQueue } }));
vi.mock("./scribe/useTranscriptEventHandlers", () => ({ useTranscriptEventHandlers: () => undefined }));
vi.mock("./scribe/useStreamingEventHandlers", () => ({ useStreamingEventHandlers: () => undefined }));
vi.mock("./stores/promptsStore", () => ({
  subscribePrompts: parts.subscribePrompts,
  getAllTemplates: () => [],
  clearPrompts: () => undefined,
}));

import { AppRoot, isDebugToggle, resetAppRootForTests } from "./AppRoot";
import { MemoryDocumentStore } from "./identity/documentStore";
import { installIdentity } from "./identity/identity";
import { resetAuthStoreForTests, useAuthStore } from "./stores/authStore";
import { useSettingsStore } from "./stores/settingsStore";
import { FakeAuth, FakeUser } from "./testing/fakeAuth";

const page = mountPerTest();
const updateSetting = vi.fn(async () => undefined);
const text = () => page.text();

beforeEach(() => {
  installIdentity({ auth: new FakeAuth(), db: new MemoryDocumentStore() });
  resetAuthStoreForTests();
  parts.fetchVersionRequirement.mockReset();
  parts.fetchVersionRequirement.mockResolvedValue(null);
  parts.cancelGeneration.mockClear();
  parts.clearQueue.mockClear();
  parts.subscribePrompts.mockClear();
  resetAppRootForTests();
  updateSetting.mockClear();
  useSettingsStore.setState({ settings: { debug_mode: false }, isLoading: false, isUpdating: {}, updateSetting });
});

async function render() {
  await act(async () => page.root.render(<AppRoot />));
}

describe("AppRoot", () => {
  it.each([
    ["loading", { isLoading: true }, "Connecting your account…"],
    ["failed", { isLoading: false, initializationError: "Account cleanup timed out" }, "Account cleanup timed out"],
    ["signed out", { isLoading: false }, "Welcome to a little less admin."],
    ["signed in", { isLoading: false, user: new FakeUser("u1", "dr@clinic.test") }, "Workspace of u1"],
  ])("shows the right screen when %s", async (_name, account, expected) => {
    await render();
    await act(async () => useAuthStore.setState(account));
    expect(text()).toContain(expected);
  });

  it("a version requirement covers every other screen", async () => {
    parts.fetchVersionRequirement.mockImplementation(async (current) => ({
      minVersion: "9.0.0",
      forceUpdate: true,
      criticalUpdate: true,
      message: `Please update from ${current}`,
    }));
    await render();
    await act(async () => useAuthStore.setState({ isLoading: false }));
    expect(text()).toBe("Please update from 0.6.1");
  });

  it("resets note work when the user or the privacy mode changes", async () => {
    const { cancelGeneration, clearQueue, subscribePrompts: subscribe } = parts;
    await render();
    const first = cancelGeneration.mock.calls.length;
    await act(async () => useAuthStore.setState({ isLoading: false, user: new FakeUser("u2") }));
    await act(async () => useSettingsStore.setState({ settings: { privacy_mode_enabled: true } }));
    expect(cancelGeneration.mock.calls.length).toBe(first + 2);
    expect(clearQueue.mock.calls.length).toBe(cancelGeneration.mock.calls.length);
    expect(subscribe).toHaveBeenCalledWith("u2");
  });

  it("Cmd or Ctrl with Shift+D toggles debug_mode and nothing else", async () => {
    await render();
    const press = (init: KeyboardEventInit) => {
      const e = new KeyboardEvent("keydown", { ...init, bubbles: true, cancelable: true });
      document.dispatchEvent(e);
      return e.defaultPrevented;
    };
    expect(press({ key: "D", shiftKey: true, metaKey: true })).toBe(true);
    expect(updateSetting).toHaveBeenLastCalledWith("debug_mode", true);
    await act(async () => useSettingsStore.setState({ settings: { debug_mode: true } }));
    expect(press({ key: "d", shiftKey: true, ctrlKey: true })).toBe(true);
    expect(updateSetting).toHaveBeenLastCalledWith("debug_mode", false);
    expect(press({ key: "d", ctrlKey: true })).toBe(false);
    expect(updateSetting).toHaveBeenCalledTimes(2);
    expect(isDebugToggle({ key: "x", shiftKey: true, ctrlKey: true, metaKey: false })).toBe(false);
  });
});
