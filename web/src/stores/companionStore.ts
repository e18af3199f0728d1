// The window's copy of the back end's companion state: the newest snapshot, the last command
// failure and the one-command-at-a-time flag. Snapshots arrive from a read at mount, two events and
// a one-second poll, in any order; revisions decide which wins, and the live transcript is merged
// so that a late or partial view never takes confirmed text away.
import { useEffect } from "react";
import { create } from "zustand";
import { listenGuarded, type UnlistenFn } from "../events/socket";
import { callCommandByName, type ApplicationCommands } from "../commands";
import {
  getCompanionSnapshot,
  type CompanionSnapshot,
  type TranscriptSegment,
  type TranscriptView,
} from "../commands/overlay";
import { errorText } from "../lib/errorText";
import { withTimeout } from "../lib/withTimeout";
import { useSettingsStore } from "./settingsStore";

export type { CompanionSnapshot, TranscriptSegment, TranscriptView };

export const SNAPSHOT_READ_MS = 5000;
export const COMMAND_MS = 15000;
export const SNAPSHOT_POLL_MS = 1000;
export const SYNC_TIMEOUT_MESSAGE = "Recording status timed out";
export const COMMAND_TIMEOUT_MESSAGE = "The recording control did not respond. Check the current status and retry.";
export const REFRESH_TIMEOUT_MESSAGE = "Recording status is taking too long. Please retry.";

export interface CompanionState {
  snapshot: CompanionSnapshot | null;
  error: string | null;
  pending: boolean;
}

export const useCompanionStore = create<CompanionState>(() => ({ snapshot: null, error: null, pending: false }));

/** An idle, ready companion with nothing captured and no error, with `over` laid on top. */
export function idleSnapshot(over: Partial<CompanionSnapshot> = {}): CompanionSnapshot {
  return {
    revision: 0,
    phase: "idle",
    elapsed: 0,
    operationId: null,
    ready: true,
    recordingReady: true,
    setupMessage: null,
    needsPermissions: false,
    visible: true,
    systemAudio: false,
    captureError: null,
    outputError: null,
    clipboardReady: false,
    transcript: "",
    transcriptView: { operationId: null, revision: 0, segments: [], finalized: false },
    previewError: false,
    activeMicrophone: null,
    dictationCommandMode: false,
    canUseRaw: false,
    settings: {} as CompanionSnapshot["settings"],
    ...over,
  };
}

/** For tests: the state of a fresh page. */
export function resetCompanionStoreForTests(): void {
  useCompanionStore.setState({ snapshot: null, error: null, pending: false }, false);
}

const ACTIVE_PHASES = new Set(["starting", "recording", "paused", "transcribing", "generating"]);

export function isVisitActive(snapshot: CompanionSnapshot | null | undefined): boolean {
  if (!snapshot) return false;
  return (typeof snapshot.operationId === "string" && snapshot.operationId !== "") || ACTIVE_PHASES.has(snapshot.phase);
}

export function transcriptText(view: TranscriptView | null | undefined): string {
  if (!view || !Array.isArray(view.segments)) return "";
  return view.segments
    .map((s) => s.text)
    .filter((t) => t !== "")
    .join(" ");
}

const isCount = (v: unknown): v is number => typeof v === "number" && Number.isSafeInteger(v) && v >= 0;

function isValidView(view: unknown): view is TranscriptView {
  if (!view || typeof view !== "object") return false;
  const v = view as Record<string, unknown>;
  if (!isCount(v.revision) || !Array.isArray(v.segments) || typeof v.finalized !== "boolean") return false;
  if (v.operationId !== null && typeof v.operationId !== "string") return false;
  const seen = new Set<number>();
  for (const s of v.segments as unknown[]) {
    if (!s || typeof s !== "object") return false;
    const seg = s as Record<string, unknown>;
    if (!isCount(seg.sequence) || typeof seg.text !== "string" || typeof seg.finalized !== "boolean") return false;
    if (seen.has(seg.sequence)) return false;
    seen.add(seg.sequence);
  }
  return true;
}

// Sequences are unique within a valid view; a long visit holds hundreds of segments.
const bySequence = (segments: readonly TranscriptSegment[]) => new Map(segments.map((s) => [s.sequence, s]));
const isCleared = (view: TranscriptView) => view.operationId === null && view.segments.length === 0;
const sameSegment = (a: TranscriptSegment, b: TranscriptSegment) =>
  a.sequence === b.sequence && a.text === b.text && a.finalized === b.finalized;

/**
 * The view to keep after `incoming` arrives: the current one (possibly nothing) when the incoming
 * view is invalid, older, or would lose confirmed text; else the incoming one, sorted, with the
 * segments that did not change kept as the very objects the current view holds.
 */
export function mergeTranscriptView(
  current: TranscriptView | null | undefined,
  incoming: unknown,
): TranscriptView | null {
  // A snapshot without a current view is stored as it came, malformed view and all: such a view
  // counts as none here rather than breaking every later merge.
  const kept = current && isValidView(current) ? current : null;
  if (!isValidView(incoming)) return kept;
  const sameOperation = kept !== null && kept.operationId === incoming.operationId;
  if (kept) {
    if (incoming.revision < kept.revision) return kept;
    if (incoming.revision === kept.revision && !isCleared(incoming)) return kept;
    if (sameOperation) {
      if (kept.finalized) return kept;
      if (!incoming.finalized) {
        const arriving = bySequence(incoming.segments);
        const losesConfirmed = kept.segments.some((c) => {
          const s = arriving.get(c.sequence);
          return c.finalized && !(s && s.finalized && s.text === c.text);
        });
        if (losesConfirmed) return kept;
      }
    }
  }
  const sorted = [...incoming.segments].sort((a, b) => a.sequence - b.sequence);
  let segments = sorted;
  if (sameOperation) {
    const before = bySequence(kept!.segments);
    segments = sorted.map((s) => {
      const c = before.get(s.sequence);
      return c && sameSegment(c, s) ? c : s;
    });
  }
  return { ...incoming, segments };
}

// The poll answers the same snapshot every second while nothing happens; storing an equal copy
// would render every window that follows the store again for nothing.
function sameSnapshot(a: CompanionSnapshot, b: CompanionSnapshot): boolean {
  const keys = Object.keys(b) as (keyof CompanionSnapshot)[];
  if (keys.length !== Object.keys(a).length) return false;
  return keys.every((k) => {
    // Same count, so a key of `b` missing from `a` means `a` holds one `b` lacks.
    if (!Object.hasOwn(a, k)) return false;
    const x = a[k];
    const y = b[k];
    if (x === y) return true;
    return typeof x === "object" && typeof y === "object" && x !== null && y !== null && JSON.stringify(x) === JSON.stringify(y);
  });
}

export function applyCompanionSnapshot(snapshot: CompanionSnapshot | null | undefined): void {
  if (!snapshot || typeof snapshot !== "object" || !snapshot.settings) return;
  const stored = useCompanionStore.getState().snapshot;
  if (stored && (snapshot.revision ?? 0) < (stored.revision ?? 0)) return;
  let next = snapshot;
  if (snapshot.transcriptView) {
    const merged = mergeTranscriptView(stored?.transcriptView ?? null, snapshot.transcriptView);
    if (merged) next = { ...snapshot, transcriptView: merged, transcript: transcriptText(merged) };
  }
  if (!stored || !sameSnapshot(stored, next)) useCompanionStore.setState({ snapshot: next });
  const settingsStore = useSettingsStore.getState();
  if (JSON.stringify(next.settings) !== JSON.stringify(settingsStore.settings)) {
    settingsStore.setSettings(next.settings);
  }
}

export function applyCompanionTranscript(view: TranscriptView | null | undefined): void {
  const stored = useCompanionStore.getState().snapshot;
  if (!stored || !view) return;
  const storedView = stored.transcriptView ?? null;
  const incomingOp = (view as { operationId?: unknown }).operationId;
  if (typeof incomingOp === "string") {
    if (storedView && storedView.operationId === null) return;
    if (incomingOp !== stored.operationId && incomingOp !== storedView?.operationId) return;
  }
  const merged = mergeTranscriptView(storedView, view);
  if (!merged || merged === storedView) return;
  useCompanionStore.setState({ snapshot: { ...stored, transcriptView: merged, transcript: transcriptText(merged) } });
}

/** Reads the snapshot once and applies it; rejects on a failure or after 5 s. */
export async function refreshCompanionSnapshot(message = SYNC_TIMEOUT_MESSAGE): Promise<void> {
  const snapshot = await withTimeout(getCompanionSnapshot(), SNAPSHOT_READ_MS, message);
  applyCompanionSnapshot(snapshot);
}

/** An Error's text form as a thrown Error prints, the back end's own text for a refusal. */
function failureText(failure: unknown): string {
  if (failure instanceof Error && failure.name === "CommandError") return failure.message;
  if (failure instanceof Error) return String(failure);
  return errorText(failure);
}

/**
 * Sends one companion command ("finish_recording" stands for finish_visit) and refreshes the
 * snapshot; true when both succeeded. While one runs, another resolves false without sending.
 */
export async function runCompanionCommand(
  command: keyof ApplicationCommands & string,
  args: Record<string, unknown> = {},
): Promise<boolean> {
  const store = useCompanionStore;
  if (store.getState().pending) return false;
  let name: keyof ApplicationCommands & string = command;
  let sent = { ...args };
  if (command === "pause_visit" || command === "finish_recording") {
    sent = { ...sent, operationId: store.getState().snapshot?.operationId ?? null };
  }
  if (command === "finish_recording") name = "finish_visit";
  store.setState({ pending: true, error: null });
  try {
    await withTimeout(callCommandByName(name, sent), COMMAND_MS, COMMAND_TIMEOUT_MESSAGE);
    await refreshCompanionSnapshot(REFRESH_TIMEOUT_MESSAGE);
    return true;
  } catch (failure) {
    store.setState({ error: failureText(failure) });
    return false;
  } finally {
    store.setState({ pending: false });
  }
}

/** Keeps the store's snapshot current while the calling component is mounted. */
export function useCompanionSync(): void {
  useEffect(() => {
    let stopped = false;
    let reading = false;
    const unlisteners: UnlistenFn[] = [];
    const isStopped = () => stopped;
    const read = () => {
      if (reading) return;
      reading = true;
      withTimeout(getCompanionSnapshot(), SNAPSHOT_READ_MS, SYNC_TIMEOUT_MESSAGE)
        .then(
          (snapshot) => {
            if (!stopped) applyCompanionSnapshot(snapshot);
          },
          () => undefined,
        )
        .finally(() => {
          reading = false;
        });
    };
    read();
    listenGuarded<CompanionSnapshot>("companion-changed", (e) => applyCompanionSnapshot(e.payload), isStopped, (fn) =>
      unlisteners.push(fn),
    );
    listenGuarded<TranscriptView>("companion-transcript", (e) => applyCompanionTranscript(e.payload), isStopped, (fn) =>
      unlisteners.push(fn),
    );
    const poll = setInterval(read, SNAPSHOT_POLL_MS);
    return () => {
      stopped = true;
      clearInterval(poll);
      for (const fn of unlisteners.splice(0)) fn();
    };
  }, []);
}
