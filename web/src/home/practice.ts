// The walkthrough's practice recording: a clock that runs only while "recording", driven by the
// practice controls and the real shortcut, and the shortcut as the walkthrough spells it.
import { shortcutLabel } from "../lib/platformWords";

export type PracticePhase = "idle" | "recording" | "paused" | "finished";

export interface PracticeState {
  phase: PracticePhase;
  elapsedMs: number;
  /** Monotonic time at which the running stretch began; null while not recording. */
  since: number | null;
}

export type PracticeAction = { type: "record" | "pause" | "resume" | "finish" | "tick" | "reset"; now: number };

export const INITIAL_PRACTICE: PracticeState = { phase: "idle", elapsedMs: 0, since: null };

const accrued = (s: PracticeState, now: number) => (s.since === null ? s.elapsedMs : s.elapsedMs + Math.max(0, now - s.since));

export function practiceReducer(state: PracticeState, action: PracticeAction): PracticeState {
  const { phase } = state;
  switch (action.type) {
    case "record":
      return phase === "idle" || phase === "finished" ? { phase: "recording", elapsedMs: 0, since: action.now } : state;
    case "pause":
      return phase === "recording" ? { phase: "paused", elapsedMs: accrued(state, action.now), since: null } : state;
    case "resume":
      return phase === "paused" ? { phase: "recording", elapsedMs: state.elapsedMs, since: action.now } : state;
    case "finish":
      return phase === "recording" || phase === "paused"
        ? { phase: "finished", elapsedMs: accrued(state, action.now), since: null }
        : state;
    case "tick":
      return phase === "recording" ? { phase: "recording", elapsedMs: accrued(state, action.now), since: action.now } : state;
    case "reset":
      return INITIAL_PRACTICE;
    default:
      return state;
  }
}

/** What a press of the real shortcut does to the practice. */
export function shortcutAction(phase: PracticePhase): "finish" | "resume" | "record" {
  return phase === "recording" ? "finish" : phase === "paused" ? "resume" : "record";
}

export const NO_SHORTCUT_TEXT = "your recording shortcut";

/** The binding as the walkthrough shows it: "alt" read as "Option" on macOS, spaces around "+"; Linux key names elsewhere. */
export function walkthroughShortcutText(binding: string | null | undefined, platform: string): string {
  if (!binding) return NO_SHORTCUT_TEXT;
  return shortcutLabel(binding, platform);
}
