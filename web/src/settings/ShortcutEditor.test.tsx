// @vitest-environment happy-dom
import { act } from "react";
import { beforeEach, describe, expect, it, onTestFinished, vi } from "vitest";
import { CommandError } from "../bridge/commandError";
import { buttonIn, settle } from "../testing/dom";
import { mountPerTest } from "../testing/mount";

const invoke = vi.fn(async (_cmd: string, _args?: unknown): Promise<unknown> => null);
const keepalive = vi.fn();
vi.mock("../bridge/invoke", () => ({
  invoke: (...a: [string, unknown]) => invoke(...a),
  invokeKeepalive: (...a: [string, unknown]) => keepalive(...a),
}));
let os = "macos";
vi.mock("../lib/platform", () => ({ osType: () => os, platformName: () => os }));

import { requestShortcutReveal, resetShortcutStatusForTests, useShortcutStatusStore } from "../stores/shortcutStatusStore";
import { resetToastsForTests, useToastStore } from "../stores/toastStore";
import { useSettingsStore } from "../stores/settingsStore";
import { ShortcutEditor } from "./ShortcutEditor";

const page = mountPerTest();
const toasts = () => useToastStore.getState().toasts.map((t) => t.title);
const sent = (cmd: string) => invoke.mock.calls.filter((c) => c[0] === cmd).map((c) => c[1]);
const RESUME = { id: "transcribe" };

function setBinding(current: string) {
  useSettingsStore.setState({
    isLoading: false,
    isUpdating: {},
    settings: {
      bindings: {
        transcribe: { id: "transcribe", name: "Transcribe", description: "", default_binding: "alt+space", current_binding: current },
      },
    },
  });
}

/** change_binding answers per text: a string rejects with it, else success. */
function changeAnswers(answers: Record<string, string | { success: false; error: string }>) {
  invoke.mockImplementation(async (cmd: string, args?: unknown) => {
    if (cmd !== "change_binding") return null;
    const a = answers[(args as { binding: string }).binding];
    if (typeof a === "string") throw new CommandError(cmd, a);
    return a ?? { success: true, binding: null, error: null };
  });
}

async function startCapture() {
  act(() => page.root.render(<ShortcutEditor />));
  await act(async () => buttonIn(page.host, "Change recording shortcut")!.click());
  await settle();
  expect(sent("suspend_binding")).toEqual([RESUME]);
  expect(page.text()).toContain("Press keys...");
}

const key = (type: "keydown" | "keyup", code: string, init: KeyboardEventInit = {}) =>
  act(() => {
    window.dispatchEvent(new KeyboardEvent(type, { code, key: code, bubbles: true, cancelable: true, ...init }));
  });

beforeEach(() => {
  invoke.mockReset();
  changeAnswers({});
  keepalive.mockReset();
  resetToastsForTests();
  resetShortcutStatusForTests();
  os = "macos";
  setBinding("option+space");
});

describe("ShortcutEditor", () => {
  it("stores Command, Shift and K at the release of the last key, once, and resumes once", async () => {
    await startCapture();
    key("keydown", "MetaLeft");
    key("keydown", "ShiftLeft");
    key("keydown", "KeyK");
    key("keydown", "KeyK", { repeat: true });
    expect(page.text()).toContain("command+shift+k");
    key("keyup", "KeyK");
    key("keyup", "MetaLeft");
    expect(sent("change_binding")).toEqual([]);
    key("keyup", "ShiftLeft");
    await settle();
    expect(sent("change_binding")).toEqual([{ id: "transcribe", binding: "command+shift+k" }]);
    expect(sent("resume_binding")).toEqual([RESUME]);
    expect(buttonIn(page.host, "Change recording shortcut")!.textContent).toBe("command+shift+k");
  });

  it("owns the keyboard while it captures: no other handler of the page sees the keys", async () => {
    const seen = vi.fn();
    document.addEventListener("keydown", seen);
    window.addEventListener("keyup", seen);
    const onBody = (type: "keydown" | "keyup", code: string, key: string) =>
      act(() => {
        document.body.dispatchEvent(new KeyboardEvent(type, { code, key, ctrlKey: true, shiftKey: true, bubbles: true, cancelable: true }));
      });
    try {
      await startCapture();
      onBody("keydown", "ControlLeft", "Control");
      onBody("keydown", "ShiftLeft", "Shift");
      onBody("keydown", "KeyD", "D");
      onBody("keyup", "KeyD", "D");
      onBody("keyup", "ShiftLeft", "Shift");
      onBody("keyup", "ControlLeft", "Control");
      await settle();
      expect(seen).not.toHaveBeenCalled();
      expect(sent("change_binding")).toEqual([{ id: "transcribe", binding: "ctrl+shift+d" }]);
      // Once stored, the keys belong to the page again.
      onBody("keydown", "KeyK", "K");
      expect(seen).toHaveBeenCalledTimes(1);
    } finally {
      document.removeEventListener("keydown", seen);
      window.removeEventListener("keyup", seen);
    }
  });

  it("shows a rejected combination's reason, puts the previous one back and resumes", async () => {
    os = "linux";
    changeAnswers({ shift: "Shortcut must contain at least one non-modifier key" });
    await startCapture();
    key("keydown", "ShiftLeft");
    key("keyup", "ShiftLeft");
    await settle();
    expect(toasts()).toEqual(["Failed to set shortcut: Shortcut must contain at least one non-modifier key"]);
    expect(sent("change_binding").map((a) => (a as { binding: string }).binding)).toEqual(["shift", "option+space"]);
    expect(invoke.mock.calls.at(-1)).toEqual(["resume_binding", RESUME]);
    expect(sent("resume_binding")).toHaveLength(1);
    expect(buttonIn(page.host, "Change recording shortcut")!.textContent).toBe("Alt + Space");
  });

  // Each end of an attempt resumes the shortcut exactly once, after any restore and whatever
  // its outcome.
  it.each<[string, { previous?: string; answers?: Record<string, string | { success: false; error: string }> }, () => void | Promise<void>, string[], number]>([
    ["Escape", {}, () => key("keydown", "Escape"), [], 1],
    ["Escape with a failing restore", { answers: { "option+space": "Shortcut 'option+space' is already in use" } },
      () => key("keydown", "Escape"), ["Failed to restore original shortcut"], 1],
    ["Escape without a previous text", { previous: "" }, () => key("keydown", "Escape"), [], 0],
    ["a click outside", {}, () => act(() => document.body.click()), [], 1],
    ["a failed change without a previous text", { previous: "", answers: { f9: { success: false, error: "Failed to register shortcut: Shortcut 'f9' is already in use" } } },
      () => { key("keydown", "F9"); key("keyup", "F9"); },
      ["Failed to set shortcut: Failed to register shortcut: Shortcut 'f9' is already in use"], 1],
    ["a failed change whose restore fails too", { answers: { f9: "bad", "option+space": "also bad" } },
      () => { key("keydown", "F9"); key("keyup", "F9"); },
      ["Failed to set shortcut: bad", "Failed to reset shortcut to original value"], 2],
    ["the row going away", {}, () => act(() => page.root.render(<p />)), [], 0],
  ])("%s", async (_name, { previous, answers }, end, expectedToasts, changes) => {
    if (previous !== undefined) setBinding(previous);
    changeAnswers(answers ?? {});
    await startCapture();
    await end();
    await settle();
    expect(toasts()).toEqual(expectedToasts);
    expect(sent("change_binding")).toHaveLength(changes);
    expect(sent("resume_binding")).toEqual([RESUME]);
    expect(invoke.mock.calls.at(-1)?.[0]).toBe("resume_binding");
    // Nothing later resumes it again.
    key("keydown", "KeyA");
    key("keyup", "KeyA");
    act(() => page.root.render(<p />));
    await settle();
    expect(sent("resume_binding")).toHaveLength(1);
    expect(sent("change_binding").map((a) => (a as { binding: string }).binding)).not.toContain("esc");
  });

  it("resumes with a request that outlives a hidden page, and only once", async () => {
    await startCapture();
    act(() => {
      window.dispatchEvent(new Event("pagehide"));
    });
    act(() => page.root.render(<p />));
    await settle();
    expect(keepalive.mock.calls).toEqual([["resume_binding", RESUME]]);
    expect(sent("resume_binding")).toEqual([]);
  });

  it("names the keys as the desktop does, and says when the desktop refused the shortcut", async () => {
    os = "linux";
    setBinding("ctrl+alt+space");
    const status = { id: "transcribe", binding: "ctrl+alt+space", registered: true, reason: null };
    invoke.mockImplementation(async (cmd: string) => (cmd === "get_shortcut_status" ? [status] : null));
    act(() => page.root.render(<ShortcutEditor />));
    await settle();
    expect(buttonIn(page.host, "Change recording shortcut")!.textContent).toBe("Ctrl + Alt + Space");
    expect(page.host.querySelector("[role=alert]")).toBeNull();

    // The window manager holds Alt+Space: the row says so and its button offers another.
    resetShortcutStatusForTests();
    setBinding("option+space");
    const refused = { id: "transcribe", binding: "option+space", registered: false, reason: "another application already uses this key combination" };
    invoke.mockImplementation(async (cmd: string) => (cmd === "get_shortcut_status" ? [refused] : null));
    act(() => page.root.render(<p />));
    act(() => page.root.render(<ShortcutEditor />));
    await settle();
    expect(buttonIn(page.host, "Change recording shortcut")!.textContent).toBe("Alt + Space");
    expect(page.host.querySelector("[role=alert]")!.textContent).toBe(
      "Your shortcut Alt + Space doesn’t work: another application already uses this key combination. Choose another shortcut.",
    );
  });

  it("comes into view with its button focused when sent here to choose another shortcut, once", async () => {
    const scrolled = vi.fn();
    const original = HTMLElement.prototype.scrollIntoView;
    HTMLElement.prototype.scrollIntoView = scrolled;
    onTestFinished(() => void (HTMLElement.prototype.scrollIntoView = original));
    act(() => page.root.render(<ShortcutEditor />));
    await settle();
    expect(scrolled).not.toHaveBeenCalled();
    act(() => requestShortcutReveal());
    await settle();
    const button = buttonIn(page.host, "Change recording shortcut")!;
    expect(document.activeElement).toBe(button);
    expect(scrolled).toHaveBeenCalledTimes(1);
    expect(useShortcutStatusStore.getState().revealRequested).toBe(false);
  });

  it("shows the loading and empty states", () => {
    useSettingsStore.setState({ isLoading: true });
    act(() => page.root.render(<ShortcutEditor />));
    expect(page.text()).toContain("Loading shortcuts...");
    useSettingsStore.setState({ isLoading: false, settings: { bindings: {} } });
    act(() => page.root.render(<ShortcutEditor />));
    expect(page.text()).toContain("No shortcuts configured");
    expect(page.text()).toContain("Corvale Shortcuts");
  });
});
