// A companion snapshot for the page tests: an idle, ready companion unless told otherwise.
import type { CompanionSnapshot } from "../commands/overlay";

export function snapshotOf(over: Partial<CompanionSnapshot> = {}): CompanionSnapshot {
  return {
    revision: 1,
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
    settings: { ai_scribe_enabled: true } as CompanionSnapshot["settings"],
    ...over,
  };
}

