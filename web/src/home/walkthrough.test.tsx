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
vi.mock("../bridge/invoke", () => ({ invoke: (...a: [string, unknown]) => invoke(...a) }));

import { ModalFrame } from "../components/ModalFrame";
import { resetReadinessForTests, useReadinessStore } from "../stores/readinessStore";
import { useSettingsStore } from "../stores/settingsStore";
import { buttonIn, pressKey } from "../testing/dom";
import { mountPerTest } from "../testing/mount";
import { PREVIEW_UNAVAILABLE, SetupWalkthrough } from "./SetupWalkthrough";

const page = mountPerTest();
const args = (name: string) => invoke.mock.calls.filter(([n]) => n === name).map(([, a]) => a as Record<string, string>);
const at = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const button = (name: string) => buttonIn(page.host, name)!;
const controls = () => page.host.querySelector<HTMLElement>(".walkthrough__controls")!;
const timer = () => page.host.querySelector("[aria-label='Recording duration']")?.textContent;
let done = 0;
let closed = 0;

beforeEach(() => {
  vi.useFakeTimers();
  invoke.mockClear();
  done = 0;
  closed = 0;
  resetReadinessForTests();
  useReadinessStore.setState({ callAudioSupported: true });
  useSettingsStore.setState({
    settings: {
      ai_scribe_enabled: true,
      selected_microphone: "Desk Mic",
      push_to_talk: false,
      bindings: { transcribe: { current_binding: "alt+space" } },
    } as never,
    isLoading: false,
  });
  answers = { get_available_microphones: [{ index: "default", name: "Default", is_default: true }] };
});
afterEach(() => vi.useRealTimers());

async function mount() {
  act(() =>
    page.root.render(
      <ModalFrame label="Corvale walkthrough" onClose={() => closed++}>
        <SetupWalkthrough onDone={() => done++} />
      </ModalFrame>,
    ),
  );
  await at(0);
}

describe("SetupWalkthrough", () => {
  it("practises with the shortcut: a fresh preview id for each stretch, each old one stopped", async () => {
    await mount();
    expect(page.text()).toContain("1 OF 3");
    expect(page.text()).toContain("Press alt + space or Record, then speak.");
    act(() => emitFake("walkthrough-shortcut", null));
    await at(0);
    const [first] = args("start_mic_level_preview");
    expect(first.deviceName).toBe("Desk Mic");
    await at(1000);
    expect(timer()).toBe("00:01");

    act(() => button("Pause visit").click());
    await at(0);
    expect(args("stop_mic_level_preview").map((a) => a.previewId)).toContain(first.previewId);
    await at(5000);
    expect(timer()).toBe("00:01");
    act(() => emitFake("walkthrough-shortcut", null)); // resumes
    await at(0);
    const second = args("start_mic_level_preview")[1];
    expect(second.previewId).not.toBe(first.previewId);
    act(() => emitFake("walkthrough-shortcut", null)); // finishes
    await at(0);
    expect(page.text()).toContain("Practice complete.");
    expect(args("stop_mic_level_preview").map((a) => a.previewId)).toContain(second.previewId);

    // Two presses before the page draws the first: record, then finish.
    act(() => {
      emitFake("walkthrough-shortcut", null);
      emitFake("walkthrough-shortcut", null);
    });
    await at(0);
    expect(page.text()).toContain("Practice complete.");
    expect(args("start_mic_level_preview")).toHaveLength(2);

    // Moving on while recording resets the practice and stops its preview.
    act(() => emitFake("walkthrough-shortcut", null));
    await at(0);
    const third = args("start_mic_level_preview")[2];
    act(() => button("Next").click());
    await at(0);
    expect(page.text()).toContain("2 OF 3");
    expect(timer()).toBe("00:00");
    expect(args("stop_mic_level_preview").map((a) => a.previewId)).toContain(third.previewId);
    expect(args("start_mic_level_preview")).toHaveLength(3);
  });

  it("a preview that does not start in 5 s gives the simulated meter and is stopped", async () => {
    answers.start_mic_level_preview = () => new Promise(() => undefined);
    await mount();
    act(() => button("Start recording").click());
    await at(4999);
    expect(page.text()).not.toContain(PREVIEW_UNAVAILABLE);
    await at(1);
    expect(page.text()).toContain(PREVIEW_UNAVAILABLE);
    const [{ previewId }] = args("start_mic_level_preview");
    expect(args("stop_mic_level_preview").map((a) => a.previewId)).toContain(previewId);
  });

  it("Escape minimizes the open controls first, then closes; hiding the page pauses", async () => {
    await mount();
    // The dialog holds the focus as it opens: its first Escape minimizes too.
    const frame = page.host.querySelector<HTMLElement>("[role=dialog]")!;
    expect(document.activeElement).toBe(frame);
    pressKey(frame, "Escape");
    expect(controls().hidden).toBe(true);
    expect(closed).toBe(0);
    act(() => button("Practice overlay controls").click());
    expect(controls().hidden).toBe(false);
    act(() => button("Start recording").click());
    await at(0);
    pressKey(button("Pause visit"), "Escape");
    expect(controls().hidden).toBe(true);
    expect(closed).toBe(0);
    expect(page.text()).toContain("Practice is still recording.");
    await at(0);
    expect(document.activeElement).toBe(button("Practice overlay controls"));

    Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
    act(() => void document.dispatchEvent(new Event("visibilitychange")));
    expect(page.text()).toContain("Practice is paused.");
    // A shortcut while the page is hidden changes nothing.
    act(() => emitFake("walkthrough-shortcut", null));
    expect(page.text()).toContain("Practice is paused.");
    Object.defineProperty(document, "hidden", { configurable: true, get: () => false });

    pressKey(button("Practice overlay controls"), "Escape");
    expect(closed).toBe(1);
  });

  it("enables call audio on the last step and reports a refusal in the readiness store's words", async () => {
    await mount();
    act(() => button("Next").click());
    act(() => button("Next").click());
    expect(page.text()).toContain("3 OF 3");
    act(() => emitFake("walkthrough-shortcut", null)); // ignored on the last step
    await at(0);
    expect(args("start_mic_level_preview")).toHaveLength(0);

    const enable = vi.fn(async () => {
      useReadinessStore.setState({ permissionError: "Call audio access was not granted. You can enable it later in Settings." });
      return false;
    });
    useReadinessStore.setState({ enableCallAudio: enable });
    act(() => button("Enable call audio").click());
    await at(0);
    expect(page.text()).toContain("Call audio access was not granted.");
    enable.mockImplementation(async () => true);
    act(() => button("Enable call audio").click());
    await at(0);
    expect(page.text()).toContain("Call audio is on. Change it anytime in Settings.");
    act(() => button("Get started").click());
    expect(done).toBe(1);
  });
});
