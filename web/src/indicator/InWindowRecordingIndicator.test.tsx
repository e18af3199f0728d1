// @vitest-environment happy-dom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { emitFake, fakeEventsModule, listenerCount } from "../testing/fakeEvents";
vi.mock("../events/socket", () => fakeEventsModule);
vi.mock("../bridge/invoke", () => ({ invoke: async () => null }));

import { mountPerTest } from "../testing/mount";
import { useSettingsStore } from "../stores/settingsStore";
import { resetToastsForTests, useToastStore } from "../stores/toastStore";
import { InWindowRecordingIndicator } from "./InWindowRecordingIndicator";

const page = mountPerTest();
const at = (ms: number) => act(() => vi.advanceTimersByTime(ms));
const send = (event: string, payload: unknown = null) => act(() => emitFake(event, payload));

beforeEach(() => {
  vi.useFakeTimers();
  resetToastsForTests();
  useSettingsStore.setState({ settings: { overlay_position: "none" } });
  act(() => page.root.render(<InWindowRecordingIndicator />));
});
afterEach(() => vi.useRealTimers());

describe("InWindowRecordingIndicator", () => {
  it("is inert unless the overlay is off", () => {
    act(() => useSettingsStore.setState({ settings: { overlay_position: "bottom" } }));
    expect(listenerCount("overlay-state-changed")).toBe(0);
    send("overlay-state-changed", "recording");
    expect(page.text()).toBe("");
  });

  it("counts the recording's seconds, ignores other sessions, and hides a confirmation after 4 s", () => {
    send("overlay-state-changed", { state: "recording", sessionId: "a" });
    send("recording-timer", { elapsed: 7, sessionId: "a" });
    send("recording-timer", { elapsed: 99, sessionId: "b" });
    expect(page.text()).toBe("Recording7s");
    send("overlay-state-changed", { state: "inserted", sessionId: "b" });
    expect(page.text()).toBe("Recording7s");
    send("overlay-state-changed", "generating");
    expect(page.text()).toBe("Generating note...");
    send("overlay-state-changed", { state: "inserted", sessionId: "a" });
    at(3000);
    send("overlay-state-changed", { state: "sent", sessionId: "a" });
    at(3999);
    expect(page.text()).toBe("✓Insertion requested");
    at(1);
    expect(page.text()).toBe("");
  });

  it("gives way to the status box when a string payload says the note is generating", () => {
    send("streaming-session-started", { mode: "RealTime", sessionId: "s1" });
    expect(page.text()).toContain("Real-time Streaming");
    send("overlay-state-changed", "generating");
    expect(page.text()).toBe("Generating note...");
    send("overlay-state-changed", 42);
    expect(page.text()).toBe("Recording0s");
    // A state without a label leaves no empty box behind.
    send("overlay-state-changed", "unavailable");
    expect(page.host.querySelector(".in-window-indicator")).toBeNull();
  });

  it("says Ready to insert on clipboard-ready, with a toast", () => {
    send("clipboard-ready");
    expect(page.text()).toBe("✓Ready to insertSelect your text field, then insert.");
    expect(useToastStore.getState().toasts.map((t) => [t.kind, t.title, t.description, t.duration])).toEqual([
      ["success", "Ready to insert", "Select your text field, then insert.", 4000],
    ]);
    send("hide-overlay");
    expect(page.text()).toBe("");
  });

  it("shows the streaming panel, keeps it for a new session within 2 s, and cuts long chunks", () => {
    send("overlay-state-changed", "recording");
    send("streaming-session-started", { mode: "RealTime", sessionId: "s1" });
    send("transcript-chunk", { sessionId: "s1", text: "x".repeat(60) });
    send("transcript-chunk", { sessionId: "other", text: "nope" });
    expect(page.text()).toContain("Real-time StreamingActive");
    expect(page.text()).toContain("Chunks: 1");
    expect(page.text()).toContain(`Latest: ${"x".repeat(50)}...`);
    send("streaming-session-complete", { mode: "RealTime", sessionId: "s1", totalParts: 4, duration: 3.6 });
    expect(page.text()).toContain("Completed");
    expect(page.text()).toContain("Duration: 4s");
    at(1500);
    send("streaming-session-started", { mode: "RealTime", sessionId: "s2" });
    at(1000);
    expect(page.text()).toContain("Active");
    send("streaming-session-cancelled", { sessionId: "s2" });
    expect(page.text()).toBe("Recording0s");
  });
});
