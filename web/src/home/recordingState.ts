// What the Home card and the recording dock show for a companion snapshot: the derived states and
// every text that depends on them. The recording itself runs in the back end; these rules only
// read the snapshot, the view's own starting mark and the readiness store.
import type { CompanionSnapshot } from "../commands/overlay";
import { formatDuration } from "../overlay/overlayStatus";
import { callAudioRequirementShort } from "../lib/platformWords";
import { isVisitActive } from "../stores/companionStore";

export interface RecordingStates {
  recording: boolean;
  paused: boolean;
  preparing: boolean;
  busy: boolean;
  complete: boolean;
}

const PREPARING_PHASES = new Set(["starting", "transcribing", "generating"]);
const COMPLETE_PHASES = new Set(["finished", "inserted", "sent", "copied"]);

export function recordingStates(snapshot: CompanionSnapshot | null, starting: boolean): RecordingStates {
  const phase = snapshot?.phase ?? "idle";
  const busy = starting || isVisitActive(snapshot);
  return {
    recording: phase === "recording" || phase === "paused",
    paused: phase === "paused",
    preparing: starting || PREPARING_PHASES.has(phase),
    busy,
    complete: !busy && COMPLETE_PHASES.has(phase),
  };
}

type Row = Record<"paused" | "recording" | "preparing" | "complete" | "otherwise", string>;

function byState(s: RecordingStates, row: Row): string {
  if (s.paused) return row.paused;
  if (s.recording) return row.recording;
  if (s.preparing) return row.preparing;
  if (s.complete) return row.complete;
  return row.otherwise;
}

export const statusWord = (s: RecordingStates) =>
  byState(s, { paused: "Paused", recording: "Recording", preparing: "Preparing…", complete: "Complete", otherwise: "Ready" });

export const transcriptPlaceholder = (s: RecordingStates) =>
  byState(s, {
    paused: "Paused. Resume to continue this visit.",
    recording: "Listening…",
    preparing: "Preparing your transcript…",
    complete: "Recording complete.",
    otherwise: "Start a recording. Your live transcript will appear here.",
  });

export function hintLine(s: RecordingStates, previewError: boolean): string {
  if (previewError) return "Live preview is delayed. Your audio will be transcribed on Finish.";
  if (s.busy) return "Finish this visit to change mode or microphone.";
  if (s.complete) return "Your transcript stays here until the next recording.";
  return "Choose a mode and microphone, then start recording.";
}

export const primaryLabel = (s: RecordingStates) =>
  s.preparing ? "Preparing…" : s.recording ? "Finish recording" : s.complete ? "New recording" : "Start recording";

export interface DockReadiness {
  preparing: boolean;
  progress: number;
  modelReady: boolean;
  /** False where dictation goes through the cloud, which needs no model on this computer. */
  modelNeeded: boolean;
  callAudioSupported: boolean;
}

export function dockStatus(s: RecordingStates, elapsed: number, readiness: DockReadiness): string {
  const prefix = s.paused ? "Paused · " : "";
  if (s.recording) return prefix + formatDuration(elapsed);
  if (s.preparing) return prefix + "Preparing your note…";
  if (readiness.preparing) return `${prefix}Getting recording ready · ${readiness.progress}%`;
  if (readiness.modelReady || !readiness.modelNeeded) return prefix + "Ready when you are";
  return prefix + "Recording preparation needed";
}

export const SYSTEM_DEFAULT_MICROPHONE = "System default microphone";

export function dockMicrophone(s: RecordingStates, activeMicrophone: string | null | undefined, setting: string | null | undefined): string {
  if (s.recording && activeMicrophone) return activeMicrophone;
  const stored = setting?.trim() ?? "";
  if (stored !== "" && stored.toLowerCase() !== "default") return stored;
  return SYSTEM_DEFAULT_MICROPHONE;
}

export interface CallAudioInputs {
  aiScribe: boolean;
  systemAudioEnabled: boolean;
  /** The snapshot says call audio is being captured. */
  capturing: boolean;
  callAudioSupported: boolean;
}

/** The dock's call-audio label, or null when AI Scribe or call audio is off. */
export function callAudioLabel(s: RecordingStates, c: CallAudioInputs): string | null {
  if (!c.aiScribe || !c.systemAudioEnabled) return null;
  if (s.paused) return "Call audio paused";
  if (s.recording) return c.capturing ? "Call audio on" : "Call audio unavailable";
  return c.callAudioSupported ? "Call audio enabled" : callAudioRequirementShort();
}

/** Today's eyebrow: weekday, month and day in the locale's long form, upper case. */
export function todayEyebrow(now: Date = new Date()): string {
  return now.toLocaleDateString(undefined, { weekday: "long", month: "long", day: "numeric" }).toUpperCase();
}
