// @vitest-environment happy-dom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { emitFake, fakeEventsModule } from "../testing/fakeEvents";
vi.mock("../events/socket", () => fakeEventsModule);
const invoke = vi.fn();
vi.mock("../bridge/invoke", () => ({ invoke: (...a: unknown[]) => invoke(...a) }));
let label = "recording_overlay";
vi.mock("../bridge/session", () => ({ currentLabel: () => label }));

import type { CompanionSnapshot } from "../commands/overlay";
import { snapshotOf } from "../testing/companion";
import { mountPerTest } from "../testing/mount";
import { applyCompanionSnapshot, resetCompanionStoreForTests, useCompanionStore } from "../stores/companionStore";
import { EXPAND_FAILED_MESSAGE, OverlayApp } from "./OverlayApp";
import { OverlayControls } from "./OverlayControls";

const page = mountPerTest();
let layout = { revision: 3, expanded: false, panelLeft: 0, panelTop: 0 };
let snapshot: CompanionSnapshot = snapshotOf();

beforeEach(() => {
  vi.useFakeTimers();
  resetCompanionStoreForTests();
  layout = { revision: 3, expanded: false, panelLeft: 0, panelTop: 0 };
  snapshot = snapshotOf();
  invoke.mockReset();
  invoke.mockImplementation(async (cmd: string, args: { expanded?: boolean }) => {
    if (cmd === "get_companion_snapshot") return snapshot;
    if (cmd === "get_overlay_layout") return layout;
    if (cmd === "get_available_microphones") return [{ index: "default", name: "Default", is_default: true }];
    if (cmd === "request_overlay_expanded") return { ...layout, revision: layout.revision + 1, expanded: !!args.expanded };
    return null;
  });
});
afterEach(() => vi.useRealTimers());

const calls = (cmd: string) => invoke.mock.calls.filter(([c]) => c === cmd).map(([, a]) => a);
const byName = (name: string) => page.host.querySelector<HTMLElement>(`[aria-label="${name}"]`);
const button = (text: string) =>
  [...page.host.querySelectorAll("button")].find((b) => b.textContent?.trim() === text) as HTMLButtonElement;
const flush = () => act(async () => void (await vi.advanceTimersByTimeAsync(0)));

async function mountApp() {
  act(() => page.root.render(<OverlayApp />));
  await flush();
}

function pointer(el: Element, type: string, x: number, y: number) {
  el.dispatchEvent(new PointerEvent(type, { bubbles: true, button: 0, pointerId: 1, screenX: x, screenY: y }));
}

describe("the pill", () => {
  it("asks to expand with the current revision, and a 7 px move still clicks", async () => {
    await mountApp();
    const pill = page.host.querySelector<HTMLButtonElement>(".overlay-pill")!;
    expect(pill.getAttribute("aria-label")).toBe("Corvale Overlay");
    expect(pill.getAttribute("title")).toBe("Corvale Overlay — click for controls, drag to move");
    await act(async () => {
      pointer(pill, "pointerdown", 100, 100);
      pointer(pill, "pointermove", 107, 100);
      pointer(pill, "pointerup", 107, 100);
      pill.dispatchEvent(new MouseEvent("click", { bubbles: true, detail: 1 }));
    });
    await flush();
    expect(calls("start_overlay_drag")).toEqual([]);
    expect(calls("request_overlay_expanded")).toEqual([{ expanded: true, expectedRevision: 3 }]);
    expect(pill.getAttribute("aria-expanded")).toBe("true");
    expect(page.host.querySelector(".overlay-reveal.is-expanded")).not.toBeNull();
  });

  it("starts the native drag at 8 px and the click after it does not expand; the keyboard still does", async () => {
    await mountApp();
    const pill = page.host.querySelector<HTMLButtonElement>(".overlay-pill")!;
    await act(async () => {
      pointer(pill, "pointerdown", 100, 100);
      pointer(pill, "pointermove", 100, 108);
      pointer(pill, "pointerup", 100, 108);
      pill.dispatchEvent(new MouseEvent("click", { bubbles: true, detail: 1 }));
    });
    expect(calls("start_overlay_drag")).toHaveLength(1);
    expect(calls("request_overlay_expanded")).toEqual([]);
    await act(async () => {
      pointer(pill, "pointerdown", 0, 0);
      pointer(pill, "pointermove", 0, 9);
      pill.dispatchEvent(new MouseEvent("click", { bubbles: true, detail: 0 }));
    });
    expect(calls("request_overlay_expanded")).toHaveLength(1);
  });

  it("follows layout revisions, greater or equal", async () => {
    await mountApp();
    const reveal = () => page.host.querySelector(".overlay-reveal")!.className;
    act(() => emitFake("overlay-layout", { revision: 2, expanded: true, panelLeft: 0, panelTop: 0 }));
    expect(reveal()).toContain("is-collapsed");
    act(() => emitFake("overlay-layout", { revision: 3, expanded: true, panelLeft: 0, panelTop: 0 }));
    expect(reveal()).toContain("is-expanded");
  });

  it("remembers the position once, 350 ms after the last move", async () => {
    await mountApp();
    act(() => emitFake("window-moved", { x: 10, y: 10 }, "recording_overlay"));
    await act(async () => void (await vi.advanceTimersByTimeAsync(200)));
    act(() => emitFake("window-moved", { x: 20, y: 10 }, "recording_overlay"));
    await act(async () => void (await vi.advanceTimersByTimeAsync(349)));
    expect(calls("remember_companion_position")).toHaveLength(0);
    await act(async () => void (await vi.advanceTimersByTimeAsync(1)));
    expect(calls("remember_companion_position")).toHaveLength(1);
  });

  it("shows the retry text when expanding fails, and a working retry clears it", async () => {
    await mountApp();
    invoke.mockImplementation(async (cmd: string) => {
      if (cmd === "request_overlay_expanded") throw new Error("Overlay unavailable");
      return cmd === "get_companion_snapshot" ? snapshot : null;
    });
    const pill = () => page.host.querySelector<HTMLButtonElement>(".overlay-pill")!;
    await act(async () => pill().click());
    await flush();
    expect(useCompanionStore.getState().error).toBe(EXPAND_FAILED_MESSAGE);
    // The warning says what failed, and a retry that works takes it away.
    expect(pill().getAttribute("aria-label")).toBe(`Corvale Overlay · ${EXPAND_FAILED_MESSAGE}`);
    expect(pill().title).toContain(EXPAND_FAILED_MESSAGE);
    invoke.mockImplementation(async (cmd: string) => {
      if (cmd === "request_overlay_expanded") return { revision: 5, expanded: true, panelLeft: 0, panelTop: 0 };
      return cmd === "get_companion_snapshot" ? snapshot : null;
    });
    await act(async () => pill().click());
    await flush();
    expect(useCompanionStore.getState().error).toBeNull();
    expect(pill().getAttribute("aria-label")).toBe("Corvale Overlay");
  });
});

describe("the controls panel", () => {
  beforeEach(() => {
    label = "recording_controls";
  });
  afterEach(() => {
    label = "recording_overlay";
  });

  it("opens setup for a companion that is not set up, with the section it needs", async () => {
    snapshot = snapshotOf({ recordingReady: false, needsPermissions: true, setupMessage: "Allow microphone access." });
    await mountApp();
    expect(page.text()).toContain("Needs attention");
    expect(page.text()).toContain("Allow microphone access.");
    const primary = byName("Open recording setup") as HTMLButtonElement;
    expect(primary.textContent).toBe("Open setup");
    await act(async () => primary.click());
    expect(calls("open_companion_home")).toEqual([{ section: "setup" }]);
  });

  it("after a failed model download offers Retry, which opens Home", async () => {
    const message = "The speech model couldn’t be downloaded. Retry in Corvale, or switch to Dictation to use the cloud.";
    snapshot = snapshotOf({ recordingReady: false, needsPermissions: false, setupMessage: message });
    await mountApp();
    expect(page.text()).toContain(message);
    const primary = byName("Retry in Corvale") as HTMLButtonElement;
    expect(primary.textContent).toBe("Retry");
    await act(async () => primary.click());
    expect(calls("open_companion_home")).toHaveLength(1);
  });

  it("sends the mode switch through the runner and a record click as start_companion_recording", async () => {
    await mountApp();
    expect(byName("Recording mode")?.getAttribute("role")).toBe("group");
    await act(async () => button("Dictation").click());
    await flush();
    expect(calls("set_recording_mode")).toEqual([{ aiScribe: false }]);
    await act(async () => (byName("Start recording") as HTMLButtonElement).click());
    await flush();
    expect(calls("start_companion_recording")).toHaveLength(1);
  });

  it("pauses once on a double click, and finish carries the visit's id", async () => {
    snapshot = snapshotOf({ phase: "recording", operationId: "op-9", elapsed: 65 });
    await mountApp();
    expect(byName("Recording duration")?.textContent).toBe("01:05");
    const pause = byName("Pause visit") as HTMLButtonElement;
    await act(async () => {
      pause.dispatchEvent(new MouseEvent("click", { bubbles: true, detail: 1 }));
      pause.dispatchEvent(new MouseEvent("click", { bubbles: true, detail: 2 }));
    });
    await flush();
    expect(calls("pause_visit")).toEqual([{ paused: true, operationId: "op-9" }]);
    await act(async () => (byName("Finish recording") as HTMLButtonElement).click());
    await flush();
    expect(calls("finish_visit")).toEqual([{ operationId: "op-9" }]);
  });

  it("shows Smart Pull's failure without the Accessibility prefix", async () => {
    await mountApp();
    invoke.mockImplementation(async (cmd: string) => {
      if (cmd === "request_overlay_smart_pull") throw new Error("ACCESSIBILITY_NOT_GRANTED:  Allow Accessibility.");
      return cmd === "get_companion_snapshot" ? snapshot : null;
    });
    await act(async () => button("Smart Pull").click());
    await flush();
    expect(page.text()).toContain("Allow Accessibility.");
    expect(page.text()).not.toContain("ACCESSIBILITY_NOT_GRANTED");
    act(() => emitFake("emr-context-status", { attached: true, label: "", pulling: false, error: null }));
    expect(page.text()).toContain("Chart pulled");
    expect(page.text()).not.toContain("Allow Accessibility.");
  });
});

describe("OverlayControls", () => {
  it("leaves the EMR row out in privacy mode and in practice", () => {
    const privacy = snapshotOf({ settings: { privacy_mode_enabled: true } as never });
    const onPull = () => undefined;
    act(() => page.root.render(<OverlayControls snapshot={privacy} onSmartPull={onPull} />));
    expect(page.host.querySelector(".has-emr-row")).toBeNull();
    act(() => page.root.render(<OverlayControls snapshot={snapshotOf()} onSmartPull={onPull} practice />));
    expect(page.host.querySelector(".has-emr-row")).toBeNull();
    expect(byName("Overlay menu")).toBeNull();
    act(() => page.root.render(<OverlayControls snapshot={snapshotOf()} onSmartPull={onPull} />));
    expect(page.host.querySelector(".has-emr-row")).not.toBeNull();
  });

  it("badges a dictation edit and offers Use raw only when idle in dictation", () => {
    const dictation = { ai_scribe_enabled: false } as never;
    act(() =>
      page.root.render(
        <OverlayControls snapshot={snapshotOf({ phase: "recording", dictationCommandMode: true, settings: dictation })} onUseRaw={() => undefined} />,
      ),
    );
    expect(page.text()).toContain("Editing selection");
    expect(button("Use raw")).toBeUndefined();
    expect(page.text()).toContain("Finish to change");
    act(() => page.root.render(<OverlayControls snapshot={snapshotOf({ canUseRaw: true, settings: dictation })} onUseRaw={() => undefined} />));
    expect(button("Use raw")).toBeDefined();
  });

  it("puts the error in the detail's tooltip even when the clipboard message wins", () => {
    const detail = () => page.host.querySelector(".overlay-controls__detail")!;
    act(() => page.root.render(<OverlayControls snapshot={snapshotOf({ clipboardReady: true })} error="Paste failed." />));
    expect([detail().textContent, detail().getAttribute("title")]).toEqual(["Paste into your text field.", "Paste failed."]);
    act(() => page.root.render(<OverlayControls snapshot={snapshotOf({ clipboardReady: true })} />));
    expect(detail().getAttribute("title")).toBe("Paste into your text field.");
  });

  it("keeps the primary button disabled until the companion is ready", () => {
    act(() => page.root.render(<OverlayControls snapshot={snapshotOf({ ready: false })} />));
    expect((byName("Start recording") as HTMLButtonElement).disabled).toBe(true);
  });
});

it("applies a snapshot the store already has at once on mount", async () => {
  applyCompanionSnapshot(snapshotOf({ phase: "paused", operationId: "op" }));
  label = "recording_controls";
  snapshot = snapshotOf({ revision: 2, phase: "paused", operationId: "op" });
  await mountApp();
  label = "recording_overlay";
  expect(byName("Resume visit")?.textContent).toBe("Resume");
});
