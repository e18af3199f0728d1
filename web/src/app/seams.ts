// The main window's connections to parts that are not built yet: the version check and its
// force-update screen, the workspace shell and the in-window recording indicator, the note
// templates store, the recording-event and streaming-delivery hooks, and the per-user state that
// a sign-in or sign-out resets. Each later module plugs itself in with `connectMainWindow` when it
// is imported (before the page renders); until then the root and the account store skip it.
import type { ComponentType } from "react";

export interface VersionRequirement {
  minVersion: string;
  forceUpdate: boolean;
  criticalUpdate: boolean;
  message: string;
}

export interface EventHookOptions {
  getSetting: <T = unknown>(key: string) => T | undefined;
  getAllTemplates?: () => unknown[];
  enabled: boolean;
}

export interface MainWindowSeams {
  /** Answers the requirement when the running version is too old, else null; never rejects. */
  fetchVersionRequirement?: (currentVersion: string) => Promise<VersionRequirement | null>;
  ForceUpdateScreen?: ComponentType<{ requirement: VersionRequirement; currentVersion: string }>;
  WorkspaceShell?: ComponentType;
  RecordingIndicator?: ComponentType;
  prompts?: { getAllTemplates(): unknown[]; subscribe(uid: string): () => void; clear(): void };
  useTranscriptEventHandlers?: (options: EventHookOptions) => void;
  useStreamingEventHandlers?: (options: EventHookOptions) => void;
  recordingEvents?: { cancelGeneration(): void; clearActiveStreamingSessions(): void };
  scribes?: { clear(): void };
  chartContext?: { clear(): void };
  streamingPasteQueue?: { clearQueue(): void };
}

const seams: MainWindowSeams = {};

export function connectMainWindow(parts: MainWindowSeams): void {
  Object.assign(seams, parts);
}

export function mainWindowSeams(): Readonly<MainWindowSeams> {
  return seams;
}

/** For tests: forget every connection. */
export function resetMainWindowSeams(): void {
  for (const key of Object.keys(seams)) delete (seams as Record<string, unknown>)[key];
}

/**
 * The window's per-user state reset, in the order a new account needs it: note generation, the
 * streaming sessions, the notes, the chart context, the streamed paste queue.
 */
export function clearUserScopedState(): void {
  seams.recordingEvents?.cancelGeneration();
  seams.recordingEvents?.clearActiveStreamingSessions();
  seams.scribes?.clear();
  seams.chartContext?.clear();
  seams.streamingPasteQueue?.clearQueue();
}

export function clearTemplatesStore(): void {
  seams.prompts?.clear();
}
