// @vitest-environment happy-dom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { emitFake, fakeEventsModule } from "../testing/fakeEvents";
vi.mock("../events/socket", () => fakeEventsModule);
import { mountPerTest } from "../testing/mount";
import { peakLevel, useAudioLevel, waveLevel } from "./useAudioLevel";

const page = mountPerTest();
beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

it.each([
  [[], 0],
  [[0.2, 1.4, 0.3], 1],
  [[NaN, -1, Infinity], 0],
  [[0.1, 0.4], 0.4],
])("peakLevel(%j) is %f", (levels, peak) => expect(peakLevel(levels)).toBe(peak));

it.each([
  [0.015, 0],
  [NaN, 0],
  [1, 1],
  [2, 1],
])("waveLevel(%f) is %f", (level, shaped) => expect(waveLevel(level)).toBe(shaped));
it("waveLevel(0.5) is about 0.654", () => expect(waveLevel(0.5)).toBeCloseTo(0.654, 3));

function Meter(props: { active: boolean; id: string | null; preview?: string }) {
  return <span>{useAudioLevel(props.active, props.id, props.preview)}</span>;
}

describe("useAudioLevel", () => {
  it("follows its operation's levels, ignores others and falls to 0 after 300 ms", () => {
    act(() => page.root.render(<Meter active id="op-1" />));
    act(() => emitFake("mic-level", { operationId: "op-1", source: "system", sequence: 4, levels: [0.1, 0.6] }));
    expect(page.text()).toBe("0.6");
    act(() => emitFake("mic-level", { operationId: "op-2", levels: [0.9] }));
    expect(page.text()).toBe("0.6");
    act(() => vi.advanceTimersByTime(299));
    expect(page.text()).toBe("0.6");
    act(() => vi.advanceTimersByTime(1));
    expect(page.text()).toBe("0");
  });

  it("reads the preview's levels when a preview id is given, and nothing while inactive", () => {
    act(() => page.root.render(<Meter active id={null} preview="p1" />));
    act(() => emitFake("mic-level", { operationId: null, levels: [0.5] }));
    expect(page.text()).toBe("0");
    act(() => emitFake("mic-preview-level", { previewId: "p1", levels: [0.3] }));
    expect(page.text()).toBe("0.3");
    act(() => page.root.render(<Meter active={false} id={null} preview="p1" />));
    expect(page.text()).toBe("0");
    act(() => emitFake("mic-preview-level", { previewId: "p1", levels: [0.8] }));
    expect(page.text()).toBe("0");
  });
});
