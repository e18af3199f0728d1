// The main window's connections to parts that are not built yet: the version check and its
// force-update screen, the workspace shell and the in-window recording indicator, the note
// templates store, the recording-event and streaming-delivery hooks, the per-user state that a
// sign-in or sign-out resets, and what the workspace shell shows inside its frame (the four
// sections, Home's recent notes, the note view, the unlock form, the "New recording" button, the
// notes and companion messages). Each later module plugs itself in with `connectMainWindow` when
// it is imported (before the page renders); until then the root, the account store and the shell
// skip it (the shell shows a section's heading only).
import type { ComponentType, ReactNode } from "react";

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
  /** Clears the banner only while it still shows `message`. */
  clearPageMessage?(message: string): void;
  openNote(note: WorkspaceNote): void;
  /** Settings on the recording tab, where the shortcut is chosen. */
  openShortcutSettings?(): void;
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

/** What the shell lends the Home recording beyond its views' controls. */
export interface RecordingShellControls {
  /** The unsaved-edits guard: true when nothing unsaved is lost; the unsaved flag is then cleared. */
  confirmLeave(): boolean;
  /** Closes any open note and shows Home. */
  showHome(): void;
  setupOpen: boolean;
  openNote: WorkspaceNote | null;
}

export interface HomeSectionProps {
  shell: WorkspaceControls;
  /** Home's "Recent notes", as the shell lays it out. */
  recentNotes: ReactNode;
  /** The permissions nudge (or nothing), which goes right below the recording card. */
  nudge?: ReactNode;
}

export interface SettingsSectionProps {
  shell: WorkspaceControls;
  initialTab: SettingsTab;
  recordingBusy: boolean;
}

/** What Home hands its medical-record tools. */
export interface HomeEmrProps {
  shell: WorkspaceControls;
  /** The newest note that is neither locked nor failed and has content, or null. */
  latestNote: WorkspaceNote | null;
  /** Where an overlay push request goes: the open note when it is readable, else the latest note. */
  pushTarget: WorkspaceNote | null;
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
  HomeSection?: ComponentType<HomeSectionProps>;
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
  /** Home's "Smart Pull" and "Smart Push" tools in the recording card's footer; hidden in privacy mode. */
  HomeEmrTools?: ComponentType<HomeEmrProps>;
  /** Home's chart-context bar and its "Pulled chart context" dialog; hidden in privacy mode. */
  ChartContextBar?: ComponentType<{ shell: WorkspaceControls }>;
  /** The overlay's Smart Pull and Smart Push requests (and the panel they open), mounted where the workspace events are registered. */
  EmrOverlayRequests?: ComponentType<HomeEmrProps>;
  /** The form of the "Unlock local notes" dialog. */
  UnlockNotesForm?: ComponentType<{ onUnlocked(): void; onCancel(): void }>;
  /** The notes list's load failure for the banner, with its "Try again"; null when there is none. */
  useNotesError?: (uid: string) => { message: string; retry(): void } | null;
  /** The companion's failure (or its snapshot's capture or output error), and whether a visit is busy. */
  companion?: {
    useMessage(): string | null;
    useRecordingBusy(): boolean;
    clearError(): void;
    /** "Dismiss message": the companion's failure and the back end's capture and output errors. */
    dismiss?(): void;
  };
  /**
   * Lives as long as the shell: the recording dock at the foot of every section, the workspace's
   * recording events and the walkthrough dialog.
   */
  WorkspaceRecording?: ComponentType<{ shell: WorkspaceControls; recording: RecordingShellControls }>;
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
