// What the controls panel says about the visit: one title, one detail line, and whether the
// last recording is complete. Shared by the overlay page and the walkthrough's practice panel.
import type { CompanionSnapshot } from "../commands/overlay";
import { displayError, isAccessibilityError } from "../lib/accessibility";

const BUSY = new Set(["starting", "transcribing", "generating"]);
const OUTCOMES = new Set(["finished", "inserted", "sent", "copied"]);

export const isBusyPhase = (phase: string) => BUSY.has(phase);
export const isActivePhase = (phase: string) => phase === "recording" || phase === "paused" || BUSY.has(phase);

export interface OverlayStatus {
  title: string;
  detail: string;
  complete: boolean;
}

/** Minutes and seconds, each at least two digits; minutes are not capped. */
export function formatDuration(seconds: number): string {
  const total = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${pad(Math.floor(total / 60))}:${pad(total % 60)}`;
}

export function describeOverlayStatus(
  snapshot: CompanionSnapshot | null | undefined,
  error: string | null | undefined,
  practice = false,
): OverlayStatus {
  const phase = snapshot?.phase ?? "idle";
  const active = isActivePhase(phase);
  const clipboard = !!snapshot?.clipboardReady;
  const complete = !active && (clipboard || OUTCOMES.has(phase));
  const setupNeeded = !active && snapshot?.recordingReady === false;
  const problem = error || (setupNeeded ? snapshot?.setupMessage || "" : "");
  const ai = snapshot?.settings?.ai_scribe_enabled ?? true;
  const row = (title: string, detail: string, done = complete): OverlayStatus => ({ title, detail, complete: done });

  // Insertion access being off is said with what to do, not only "Copied".
  if (!active && (clipboard || phase === "copied"))
    return row("Copied to clipboard", error && isAccessibilityError(error) ? displayError(error) : "Paste into your text field.");
  if (problem) return row("Needs attention", displayError(problem), false);
  if (practice && complete) return row("Practice complete", "Nothing was saved or inserted. Try again anytime.");
  switch (phase) {
    case "inserted":
      return row(ai ? "Note inserted" : "Text inserted", "Ready for your next recording.");
    case "sent":
      return row("Sent to your app", "Check your text field.");
    case "finished":
      return row(
        "Recording complete",
        snapshot?.transcript ? "Your transcript is available above." : "Ready for your next recording.",
      );
    case "paused":
      return row("Paused", "Resume this visit, or finish with what you have.");
    case "starting":
      return row("Starting…", "Opening your microphone…");
    case "generating":
      return row("Preparing your note…", "Your recording has finished.");
    case "transcribing":
      return row("Transcribing…", "Finishing your transcript.");
    case "unavailable":
      return row("Recording unavailable", "Check your microphone and try again.");
    case "recording": {
      let detail = "Finish when you’re ready to insert your result.";
      if (snapshot?.previewError) detail = "Live preview delayed. Your audio will be transcribed on Finish.";
      else if (practice) detail = "Practice only. Pause or finish whenever you’re ready.";
      else if (ai && snapshot?.settings?.system_audio_enabled && !snapshot.systemAudio)
        detail = "Microphone only. Call audio could not start.";
      return row("Recording", detail);
    }
  }
  return row("Ready when you are", practice ? "Try the controls below." : "Click your text field, then record.");
}
