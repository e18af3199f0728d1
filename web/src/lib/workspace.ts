// What the workspace shell and the views inside its frame share: the sections and tabs, the
// notes as the list hands them on, the controls the shell lends its views and the props each view
// takes, and the page-wide names both sides use (the notes search field's id, the event that opens
// the permissions set-up, the compact-layout key).
import type { ReactNode } from "react";

/** A window event: any view asks the shell to open the "Set up Corvale" permissions dialog. */
export const OPEN_PERMISSIONS_EVENT = "corvale-open-permissions";

/** The local-storage key of the compact layout, which Settings switches and the shell applies. */
export const COMPACT_KEY = "corvale-compact";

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
  clearPageMessage(message: string): void;
  openNote(note: WorkspaceNote): void;
  /** Settings on the recording tab, where the shortcut is chosen. */
  openShortcutSettings(): void;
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
