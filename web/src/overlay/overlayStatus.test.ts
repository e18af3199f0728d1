import { describe, expect, it } from "vitest";
import type { CompanionSnapshot } from "../commands/overlay";
import { snapshotOf } from "../testing/companion";
import { describeOverlayStatus, formatDuration } from "./overlayStatus";

const s = (over: Omit<Partial<CompanionSnapshot>, "settings"> & { settings?: object } = {}) =>
  snapshotOf({ ...over, settings: { ai_scribe_enabled: true, ...(over.settings ?? {}) } as never });

describe("describeOverlayStatus", () => {
  const rows: [string, CompanionSnapshot | null, string | null, boolean, string, string, boolean][] = [
    ["copied beats an error", s({ clipboardReady: true }), "boom", false, "Copied to clipboard", "Paste into your text field.", true],
    [
      "copied for want of insertion access says why",
      s({ clipboardReady: true }),
      "ACCESSIBILITY_NOT_GRANTED: Insertion into other apps is off. Choose Enable access.",
      false,
      "Copied to clipboard",
      "Insertion into other apps is off. Choose Enable access.",
      true,
    ],
    ["an error", s({ phase: "recording" }), "boom", false, "Needs attention", "boom", false],
    ["setup needed while idle", s({ recordingReady: false, setupMessage: "Preparing recording. Open Corvale to check progress." }), null, false, "Needs attention", "Preparing recording. Open Corvale to check progress.", false],
    ["practice complete", s({ phase: "inserted" }), null, true, "Practice complete", "Nothing was saved or inserted. Try again anytime.", true],
    ["note inserted", s({ phase: "inserted" }), null, false, "Note inserted", "Ready for your next recording.", true],
    ["text inserted in dictation", s({ phase: "inserted", settings: { ai_scribe_enabled: false } }), null, false, "Text inserted", "Ready for your next recording.", true],
    ["sent", s({ phase: "sent" }), null, false, "Sent to your app", "Check your text field.", true],
    ["finished with a transcript", s({ phase: "finished", transcript: "hi" }), null, false, "Recording complete", "Your transcript is available above.", true],
    ["finished without one", s({ phase: "finished" }), null, false, "Recording complete", "Ready for your next recording.", true],
    ["paused", s({ phase: "paused" }), null, false, "Paused", "Resume this visit, or finish with what you have.", false],
    ["starting", s({ phase: "starting" }), null, false, "Starting…", "Opening your microphone…", false],
    ["generating", s({ phase: "generating" }), null, false, "Preparing your note…", "Your recording has finished.", false],
    ["transcribing", s({ phase: "transcribing" }), null, false, "Transcribing…", "Finishing your transcript.", false],
    ["unavailable", s({ phase: "unavailable" }), null, false, "Recording unavailable", "Check your microphone and try again.", false],
    ["recording, preview delayed", s({ phase: "recording", previewError: true }), null, false, "Recording", "Live preview delayed. Your audio will be transcribed on Finish.", false],
    ["recording in practice", s({ phase: "recording" }), null, true, "Recording", "Practice only. Pause or finish whenever you’re ready.", false],
    ["recording, call audio failed", s({ phase: "recording", settings: { system_audio_enabled: true } }), null, false, "Recording", "Microphone only. Call audio could not start.", false],
    ["recording", s({ phase: "recording" }), null, false, "Recording", "Finish when you’re ready to insert your result.", false],
    ["no snapshot", null, null, false, "Ready when you are", "Click your text field, then record.", false],
    ["idle in practice", s(), null, true, "Ready when you are", "Try the controls below.", false],
  ];
  it.each(rows)("%s", (_n, snapshot, error, practice, title, detail, complete) => {
    expect(describeOverlayStatus(snapshot, error, practice)).toEqual({ title, detail, complete });
  });
});

it.each([
  [0, "00:00"],
  [309, "05:09"],
  [3599, "59:59"],
  [6000, "100:00"],
])("formatDuration(%i) is %s", (seconds, text) => expect(formatDuration(seconds)).toBe(text));
