// The main window's connections to parts that are not built yet: the version check and its
// force-update screen, the workspace shell and the in-window recording indicator, the note
// templates store, the recording-event and streaming-delivery hooks, the per-user state that a
// sign-in or sign-out resets, and what the workspace shell shows inside its frame (the four
// sections, Home's recent notes, the note view, the unlock form, the "New recording" button, the
// notes and companion messages). Each later module plugs itself in with `connectMainWindow` when
// it is imported (before the page renders); until then the root, the account store and the shell
// skip it (the shell shows a section's heading only).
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

export type WorkspaceSection = "home" | "notes" | "help" | "settings";
export type SettingsTab = "recording" | "privacy" | "account";
export type NotesSourceFilter = "all" | "cloud" | "local";

/** A note as the notes list hands it to the shell; the note view gets it back unchanged. */
export interface WorkspaceNote {
  id: string;
  source: "cloud" | "local";
  [field: string]: unknown;
}

/** What the shell offers the views inside it. */
export interface WorkspaceControls {
  uid: string;
  openSetup(): void;
  openUnlock(): void;
  /** The dismissable message banner; null clears it. */
  setPageMessage(message: string | null): void;
  openNote(note: WorkspaceNote): void;
}

/** The id of the notes search field, which the shell focuses after Cmd+K or "Search notes". */
export const NOTES_SEARCH_FIELD_ID = "workspace-notes-search";

export interface NotesSectionProps {
  shell: WorkspaceControls;
  searchText: string;
  onSearchTextChange(text: string): void;
  sourceFilter: NotesSourceFilter;
  onSourceFilterChange(filter: NotesSourceFilter): void;
}

/** The newest of the list My notes shows (the same search and filter). */
export interface RecentNotesProps {
  shell: WorkspaceControls;
  searchText: string;
  sourceFilter: NotesSourceFilter;
  onViewAll(): void;
}

export interface NoteViewProps {
  shell: WorkspaceControls;
  note: WorkspaceNote;
  /** Its back button: closes the note without asking. */
  onBack(): void;
  /** True while the editor holds changes; false again when they are saved or dropped. */
  onUnsavedEditsChange(unsaved: boolean): void;
}

export interface SettingsSectionProps {
  shell: WorkspaceControls;
  initialTab: SettingsTab;
  recordingBusy: boolean;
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
  // Inside the workspace shell.
  HomeSection?: ComponentType<{ shell: WorkspaceControls }>;
  /** Home's "Recent notes", shown while no Home section is connected; "View all" opens My notes. */
  RecentNotes?: ComponentType<RecentNotesProps>;
  NotesSection?: ComponentType<NotesSectionProps>;
  NoteView?: ComponentType<NoteViewProps>;
  SettingsSection?: ComponentType<SettingsSectionProps>;
  /** Remembers the main window's size; the shell runs it once per signed-in user. */
  useMainWindowSizeMemory?: () => void;
  HelpSection?: ComponentType<{ shell: WorkspaceControls }>;
  /** At the end of the top bar. */
  NewRecordingButton?: ComponentType<{ shell: WorkspaceControls }>;
  /** The form of the "Unlock local notes" dialog. */
  UnlockNotesForm?: ComponentType<{ onUnlocked(): void; onCancel(): void }>;
  /** The notes list's load failure for the banner, with its "Try again"; null when there is none. */
  useNotesError?: (uid: string) => { message: string; retry(): void } | null;
  /** The companion's failure (or its snapshot's capture or output error), and whether a visit is busy. */
  companion?: {
    useMessage(): string | null;
    useRecordingBusy(): boolean;
    clearError(): void;
  };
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
