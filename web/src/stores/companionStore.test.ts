import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn();
vi.mock("../bridge/invoke", () => ({ invoke: (...a: unknown[]) => invoke(...a) }));

import { CommandError } from "../bridge/commandError";
import type { CompanionSnapshot, TranscriptSegment, TranscriptView } from "../commands/overlay";
import {
  applyCompanionSnapshot,
  applyCompanionTranscript,
  isVisitActive,
  mergeTranscriptView,
  resetCompanionStoreForTests,
  runCompanionCommand,
  transcriptText,
  useCompanionStore,
} from "./companionStore";
import { useSettingsStore } from "./settingsStore";
import { snapshotOf } from "../testing/companion";

const seg = (sequence: number, text: string, finalized = true): TranscriptSegment => ({ sequence, text, finalized });
const view = (over: Partial<TranscriptView> = {}): TranscriptView => ({
  operationId: "op",
  revision: 1,
  segments: [],
  finalized: false,
  ...over,
});
const cleared = (revision: number) => view({ operationId: null, revision, segments: [] });

beforeEach(() => {
  resetCompanionStoreForTests();
  useSettingsStore.setState({ settings: null });
  invoke.mockReset();
});
afterEach(() => vi.useRealTimers());

describe("mergeTranscriptView", () => {
  const confirmed3 = view({ revision: 5, segments: [seg(1, "a"), seg(3, "c")] });
  const cases: [string, TranscriptView | null, unknown, "current" | "incoming"][] = [
    ["first view is taken", null, view({ segments: [seg(2, "b"), seg(1, "a")] }), "incoming"],
    ["duplicate sequence is invalid", confirmed3, view({ revision: 9, segments: [seg(1, "a"), seg(1, "b")] }), "current"],
    ["invalid without a current view", null, { revision: -1, segments: [], finalized: false, operationId: null }, "current"],
    ["segment text not a text", null, view({ segments: [{ sequence: 1, text: 3 } as never] }), "current"],
    ["lower revision", confirmed3, view({ revision: 4, segments: [seg(1, "a"), seg(3, "c"), seg(4, "d")] }), "current"],
    ["equal revision, not cleared", confirmed3, view({ revision: 5, segments: [seg(1, "a"), seg(3, "c"), seg(4, "d")] }), "current"],
    ["equal revision, cleared", confirmed3, cleared(5), "incoming"],
    ["non-final update losing confirmed 3", confirmed3, view({ revision: 6, segments: [seg(1, "a"), seg(3, "c?", false)] }), "current"],
    ["non-final update rewriting confirmed text", confirmed3, view({ revision: 6, segments: [seg(1, "a"), seg(3, "C")] }), "current"],
    ["final update without confirmed 3", confirmed3, view({ revision: 6, finalized: true, segments: [seg(1, "a")] }), "incoming"],
    ["non-final update keeping confirmed, adding a draft", confirmed3, view({ revision: 6, segments: [seg(1, "a"), seg(3, "c"), seg(4, "d", false)] }), "incoming"],
    ["after a finalized view, final and higher", view({ revision: 5, finalized: true, segments: [seg(1, "a")] }), view({ revision: 9, finalized: true, segments: [seg(1, "b")] }), "current"],
    ["after a finalized view, cleared and higher", view({ revision: 5, finalized: true, segments: [seg(1, "a")] }), cleared(6), "incoming"],
    ["another operation loses nothing it had", confirmed3, view({ operationId: "op2", revision: 6, segments: [] }), "incoming"],
  ];
  it.each(cases)("%s", (_name, current, incoming, winner) => {
    const merged = mergeTranscriptView(current, incoming);
    if (winner === "current") expect(merged).toBe(current);
    else {
      expect(merged).not.toBe(current);
      const sequences = (incoming as TranscriptView).segments.map((s) => s.sequence).sort((a, b) => a - b);
      expect(merged!.segments.map((s) => s.sequence)).toEqual(sequences);
    }
  });

  it("keeps the objects of unchanged segments", () => {
    const current = view({ revision: 1, segments: [seg(1, "a"), seg(2, "b", false)] });
    const merged = mergeTranscriptView(current, view({ revision: 2, segments: [seg(2, "b!", true), seg(1, "a")] }))!;
    expect(merged.segments[0]).toBe(current.segments[0]);
    expect(merged.segments[1]).not.toBe(current.segments[1]);
    expect(merged.segments[1].text).toBe("b!");
  });
});

describe("snapshot and transcript rules", () => {
  it("drops lower revisions, takes equal ones, ignores snapshots without settings", () => {
    applyCompanionSnapshot(snapshotOf({ revision: 8, phase: "recording" }));
    applyCompanionSnapshot(snapshotOf({ revision: 7, phase: "paused" }));
    expect(useCompanionStore.getState().snapshot?.phase).toBe("recording");
    applyCompanionSnapshot(snapshotOf({ revision: 8, phase: "paused" }));
    expect(useCompanionStore.getState().snapshot?.phase).toBe("paused");
    applyCompanionSnapshot({ ...snapshotOf({ revision: 9, phase: "idle" }), settings: undefined } as never);
    expect(useCompanionStore.getState().snapshot?.phase).toBe("paused");
  });

  it("keeps the stored snapshot when an equal one arrives, so nothing renders again", () => {
    const transcriptView = view({ revision: 3, segments: [seg(1, "hello")] });
    applyCompanionSnapshot(snapshotOf({ revision: 4, operationId: "op", transcriptView, transcript: "hello" }));
    const stored = useCompanionStore.getState().snapshot;
    const notified = vi.fn();
    const unsubscribe = useCompanionStore.subscribe(notified);
    applyCompanionSnapshot(snapshotOf({ revision: 4, operationId: "op", transcriptView: structuredClone(transcriptView), transcript: "hello" }));
    expect(useCompanionStore.getState().snapshot).toBe(stored);
    expect(notified).not.toHaveBeenCalled();
    applyCompanionSnapshot(snapshotOf({ revision: 4, operationId: "op", transcriptView, transcript: "hello", elapsed: 1 }));
    expect(useCompanionStore.getState().snapshot?.elapsed).toBe(1);
    expect(notified).toHaveBeenCalledTimes(1);
    unsubscribe();
  });

  it("stores a snapshot that differs only in which keys it has", () => {
    const { canUseRaw: _dropped, ...rest } = snapshotOf({ revision: 4, canUseRaw: true });
    applyCompanionSnapshot(snapshotOf({ revision: 4, canUseRaw: true }));
    applyCompanionSnapshot({ ...rest, unknownKey: undefined } as never);
    expect(Object.hasOwn(useCompanionStore.getState().snapshot!, "canUseRaw")).toBe(false);
  });

  it("puts an equal snapshot's settings back into a settings store that has moved on", () => {
    applyCompanionSnapshot(snapshotOf({ revision: 4, settings: { ai_scribe_enabled: false } as never }));
    const stored = useCompanionStore.getState().snapshot;
    useSettingsStore.setState({ settings: { ai_scribe_enabled: true } as never });
    applyCompanionSnapshot(snapshotOf({ revision: 4, settings: { ai_scribe_enabled: false } as never }));
    expect(useCompanionStore.getState().snapshot).toBe(stored);
    expect(useSettingsStore.getState().settings).toEqual({ ai_scribe_enabled: false });
  });

  it("puts the snapshot's settings into the settings store only when they differ", () => {
    applyCompanionSnapshot(snapshotOf({ settings: { ai_scribe_enabled: false } as never }));
    const first = useSettingsStore.getState().settings;
    expect(first).toEqual({ ai_scribe_enabled: false });
    applyCompanionSnapshot(snapshotOf({ revision: 2, settings: { ai_scribe_enabled: false } as never }));
    expect(useSettingsStore.getState().settings).toBe(first);
  });

  it("keeps confirmed text that a snapshot's view would lose, and rebuilds the text from the kept view", () => {
    const kept = view({ revision: 3, segments: [seg(1, "hello"), seg(2, "there", false)] });
    applyCompanionSnapshot(snapshotOf({ operationId: "op", phase: "recording", transcriptView: kept, transcript: "hello there" }));
    const stored = useCompanionStore.getState().snapshot!.transcriptView;
    applyCompanionSnapshot(
      snapshotOf({ revision: 2, operationId: "op", phase: "recording", transcriptView: view({ revision: 4, segments: [] }), transcript: "" }),
    );
    const s = useCompanionStore.getState().snapshot!;
    expect(s.revision).toBe(2);
    expect(s.transcriptView).toBe(stored);
    expect(s.transcript).toBe("hello there");
  });

  it("recovers from a malformed view that came with the first snapshot", () => {
    applyCompanionSnapshot({ ...snapshotOf({ operationId: "op" }), transcriptView: { operationId: "op", revision: 1, segments: "?", finalized: false } as never });
    applyCompanionTranscript(view({ revision: 2, segments: [seg(1, "a")] }));
    expect(useCompanionStore.getState().snapshot?.transcript).toBe("a");
    applyCompanionSnapshot(snapshotOf({ revision: 2, operationId: "op", transcriptView: view({ revision: 3, segments: [seg(1, "a"), seg(2, "b")] }) }));
    expect(useCompanionStore.getState().snapshot?.transcript).toBe("a b");
  });

  it("takes a transcript event of the current operation and waits after a cleared view", () => {
    applyCompanionTranscript(view({ revision: 2, segments: [seg(1, "x")] }));
    expect(useCompanionStore.getState().snapshot).toBeNull();

    applyCompanionSnapshot(snapshotOf({ operationId: "op", phase: "recording", transcriptView: view({ revision: 1 }) }));
    applyCompanionTranscript(view({ operationId: "other", revision: 2, segments: [seg(1, "x")] }));
    expect(useCompanionStore.getState().snapshot?.transcript).toBe("");
    applyCompanionTranscript(view({ revision: 2, segments: [seg(1, "a"), seg(2, ""), seg(3, "b", false)] }));
    expect(useCompanionStore.getState().snapshot?.transcript).toBe("a b");

    applyCompanionSnapshot(snapshotOf({ revision: 2, operationId: null, transcriptView: cleared(3) }));
    applyCompanionTranscript(view({ operationId: "next", revision: 4, segments: [seg(1, "new")] }));
    expect(useCompanionStore.getState().snapshot?.transcriptView.operationId).toBeNull();
  });

  it("transcriptText and isVisitActive", () => {
    expect(transcriptText(view({ segments: [seg(1, "a"), seg(2, ""), seg(3, "b")] }))).toBe("a b");
    expect(isVisitActive(snapshotOf({ phase: "idle" }))).toBe(false);
    expect(isVisitActive(snapshotOf({ phase: "generating" }))).toBe(true);
    expect(isVisitActive(snapshotOf({ phase: "inserted", operationId: "op" }))).toBe(true);
  });
});

describe("runCompanionCommand", () => {
  it("sends finish_recording as finish_visit with a null operation id when no snapshot is stored", async () => {
    invoke.mockImplementation(async (cmd: string) => (cmd === "get_companion_snapshot" ? snapshotOf() : null));
    await expect(runCompanionCommand("finish_recording")).resolves.toBe(true);
    expect(invoke.mock.calls[0]).toEqual(["finish_visit", { operationId: null }]);
    expect(invoke.mock.calls[1][0]).toBe("get_companion_snapshot");
  });

  it("puts the snapshot's operation id into pause_visit, over a given one", async () => {
    applyCompanionSnapshot(snapshotOf({ operationId: "op-1", phase: "recording" }));
    invoke.mockImplementation(async (cmd: string) => (cmd === "get_companion_snapshot" ? snapshotOf({ revision: 2 }) : null));
    await runCompanionCommand("pause_visit", { paused: true, operationId: "stale" });
    expect(invoke.mock.calls[0]).toEqual(["pause_visit", { paused: true, operationId: "op-1" }]);
  });

  it("runs one at a time: a second call while one is pending resolves false and sends nothing", async () => {
    let release!: () => void;
    invoke.mockImplementation((cmd: string) =>
      cmd === "get_companion_snapshot" ? Promise.resolve(snapshotOf()) : new Promise((r) => (release = () => r(null))),
    );
    const first = runCompanionCommand("start_companion_recording");
    expect(useCompanionStore.getState().pending).toBe(true);
    await expect(runCompanionCommand("set_recording_mode", { aiScribe: false })).resolves.toBe(false);
    expect(invoke).toHaveBeenCalledTimes(1);
    release();
    await expect(first).resolves.toBe(true);
    expect(useCompanionStore.getState().pending).toBe(false);
  });

  it("shows a refusal's text, and the time limits as Error: text", async () => {
    invoke.mockRejectedValueOnce(new CommandError("set_recording_mode", "Finish the active visit before changing recording settings."));
    await expect(runCompanionCommand("set_recording_mode", { aiScribe: true })).resolves.toBe(false);
    expect(useCompanionStore.getState().error).toBe("Finish the active visit before changing recording settings.");

    vi.useFakeTimers();
    invoke.mockImplementation(() => new Promise(() => undefined));
    const stuck = runCompanionCommand("start_companion_recording");
    expect(useCompanionStore.getState().error).toBeNull();
    await vi.advanceTimersByTimeAsync(15_000);
    await expect(stuck).resolves.toBe(false);
    expect(useCompanionStore.getState().error).toBe(
      "Error: The recording control did not respond. Check the current status and retry.",
    );

    invoke.mockImplementation((cmd: string) => (cmd === "get_companion_snapshot" ? new Promise(() => undefined) : Promise.resolve(null)));
    const slowRefresh = runCompanionCommand("start_companion_recording");
    await vi.advanceTimersByTimeAsync(5_000);
    await expect(slowRefresh).resolves.toBe(false);
    expect(useCompanionStore.getState().error).toBe("Error: Recording status is taking too long. Please retry.");
    expect(useCompanionStore.getState().pending).toBe(false);
  });
});
