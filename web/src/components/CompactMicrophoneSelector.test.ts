import { describe, expect, it } from "vitest";
import type { AudioDevice } from "../commands/audio";
import { snapshotOf } from "../testing/companion";
import { microphoneView, placeMicrophoneList } from "./CompactMicrophoneSelector";

const dev = (name: string, is_default = false): AudioDevice => ({ index: name, name, is_default });
const LIST = [dev("Default", true), dev("default"), dev("USB Mic"), dev("Built-in", true), dev("USB Mic")];
const withMic = (selected: string, over = {}) =>
  snapshotOf({ settings: { selected_microphone: selected } as never, ...over });

describe("microphoneView", () => {
  it.each(["Default", "default", ""])("a stored %j shows the default label", (stored) => {
    const v = microphoneView(withMic(stored), LIST, false, false);
    expect(v.selectedKey).toBe("default");
    expect(v.shown).toBe("System default · Built-in");
    expect(v.tooltip).toBe("Microphone: System default · Built-in");
  });

  it("offers only the real devices after the default option, one per name", () => {
    expect(microphoneView(withMic("USB Mic"), LIST, false, false).options.map((o) => o.label)).toEqual([
      "System default · Built-in",
      "USB Mic",
      "Built-in",
    ]);
  });

  it("offers a stored device that is gone, marked unavailable once a list is known", () => {
    const v = microphoneView(withMic("Old Mic"), LIST, false, false);
    expect(v.shown).toBe("Old Mic (unavailable)");
    expect(v.options[1]).toEqual({ value: "Old Mic", label: "Old Mic (unavailable)" });
    expect(microphoneView(withMic("Old Mic"), [], true, false).shown).toBe("Old Mic");
  });

  it("after a failed first load, names the refresh; during a visit, the microphone in use", () => {
    const failed = microphoneView(withMic("default"), [], true, false);
    expect(failed.shown).toBe("System default (refresh inputs)");
    expect(failed.tooltip).toBe("Could not load microphones. Refresh to retry.");
    const visit = microphoneView(withMic("default", { phase: "recording", activeMicrophone: "Headset" }), [], true, true);
    expect(visit.shown).toBe("System default · Headset");
    expect(visit.tooltip).toBe("Microphone: Headset. Finish this visit to change input.");
  });
});

describe("placeMicrophoneList", () => {
  it.each([
    // trigger top, bottom gap, window height -> upward, max height
    [300, 100, true, 240],
    [60, 100, false, 86],
    [40, 400, false, 240],
  ])("top %i, %i px above the bottom", (top, gap, upward, maxHeight) => {
    const height = 600;
    const p = placeMicrophoneList({ top, bottom: height - gap, left: 20, width: 150 }, 320, height);
    expect([p.upward, p.maxHeight]).toEqual([upward, maxHeight]);
    expect(p.width).toBe(210);
    if (upward) expect(p.bottom).toBe(height - top + 5);
    else expect(p.top).toBe(height - gap + 5);
  });

  it("keeps the list 8 px inside a narrow window", () => {
    const p = placeMicrophoneList({ top: 40, bottom: 66, left: 150, width: 290 }, 300, 600);
    expect(p.width).toBe(284);
    expect(p.left).toBe(8);
  });
});
