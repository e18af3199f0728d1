// The notes inside the workspace shell: one notes source per shell (driven by the shell's
// banner hook, which lives as long as the shell), shared by the My notes section, Home's recent
// notes, the open note and the "Unlock local notes" form. A note saved from a Home recording
// raises the workspace recording store's revision, which reloads the list.
import { useEffect, useRef } from "react";
import { create } from "zustand";
import { NOTES_SEARCH_FIELD_ID, type NoteViewProps, type NotesSectionProps, type RecentNotesProps, type WorkspaceControls } from "../lib/workspace";
import { useRichTextEnabled } from "../emr/SmartPushPanel";
import { OfflineUnlockDialog } from "../offline/OfflineUnlockDialog";
import { useSettingsStore } from "../stores/settingsStore";
import { useWorkspaceRecordingStore } from "../stores/workspaceRecordingStore";
import { currentOpenNote, noteKey, type NoteListItem } from "./noteItems";
import { MyNotesPage, RecentNotes } from "./NotesList";
import { NoteView } from "./NoteView";
import { useNotesSource, type NotesSource } from "./useNotesSource";

const idle: NotesSource = {
  notes: [],
  loading: true,
  locked: false,
  error: null,
  hasMore: false,
  loadMore: () => undefined,
  refresh: () => undefined,
  retryCloud: () => undefined,
};

/** The shell's notes source, published for the views inside it. */
export const useWorkspaceNotes = create<{ source: NotesSource }>()(() => ({ source: idle }));

const usePrivacyMode = () => useSettingsStore((s) => s.settings?.privacy_mode_enabled === true);

/** Runs the shell's one notes source and answers its failure for the banner. */
export function useNotesError(uid: string): { message: string; retry(): void } | null {
  const privacy = usePrivacyMode();
  const revision = useWorkspaceRecordingStore((s) => s.revision);
  const source = useNotesSource(uid, privacy, revision);
  useEffect(() => {
    useWorkspaceNotes.setState({ source });
  }, [source]);
  useEffect(() => () => useWorkspaceNotes.setState({ source: idle }), []);
  if (!source.error) return null;
  return {
    message: source.error,
    retry: () => {
      source.retryCloud();
      source.refresh();
    },
  };
}

const rowActions = (shell: WorkspaceControls) => ({
  onOpen: (note: NoteListItem) => shell.openNote({ ...note }),
  onUnlock: shell.openUnlock,
  onMessage: (text: string) => shell.setPageMessage(text),
});

export function NotesSection(props: NotesSectionProps) {
  const source = useWorkspaceNotes((s) => s.source);
  return (
    <MyNotesPage source={source} privacyMode={usePrivacyMode()} query={props.searchText} onQueryChange={props.onSearchTextChange}
      filter={props.sourceFilter} onFilterChange={props.onSourceFilterChange} searchId={NOTES_SEARCH_FIELD_ID}
      {...rowActions(props.shell)} />
  );
}

export function WorkspaceRecentNotes({ shell, searchText, sourceFilter, onViewAll }: RecentNotesProps) {
  const source = useWorkspaceNotes((s) => s.source);
  return <RecentNotes source={source} query={searchText} filter={sourceFilter} onViewAll={onViewAll} {...rowActions(shell)} />;
}

export function WorkspaceNoteView({ shell, note, onBack, onUnsavedEditsChange }: NoteViewProps) {
  const source = useWorkspaceNotes((s) => s.source);
  const privacy = usePrivacyMode();
  const richText = useRichTextEnabled();
  // Once the note leaves the list (archived elsewhere, privacy mode), the copy last listed stays.
  const last = useRef<NoteListItem | null>(null);
  const opened = note as unknown as NoteListItem;
  if (last.current === null || noteKey(last.current) !== noteKey(opened)) last.current = opened;
  const shown = currentOpenNote(source.notes, last.current)!;
  last.current = shown;
  return (
    <NoteView key={noteKey(shown)} note={shown} userId={shell.uid} privacyMode={privacy} richText={richText} onBack={onBack}
      onSaved={source.refresh} onUnsavedChange={onUnsavedEditsChange} />
  );
}

export function UnlockNotesForm({ onUnlocked, onCancel }: { onUnlocked(): void; onCancel(): void }) {
  return (
    <OfflineUnlockDialog bare onCancel={onCancel}
      onUnlock={() => {
        onUnlocked();
        useWorkspaceNotes.getState().source.refresh();
      }}
      onReset={() => {
        onUnlocked();
        useWorkspaceNotes.getState().source.refresh();
      }} />
  );
}
