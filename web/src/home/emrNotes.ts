// The notes Home hands its medical-record tools: the newest readable note with content, and where
// an overlay push goes (the open note when it is readable, else that newest one).
import { useMemo } from "react";
import type { WorkspaceNote } from "../lib/workspace";
import { currentOpenNote, smartPushNote, type NoteListItem } from "../notes/noteItems";
import { useWorkspaceNotes } from "../notes/workspaceParts";

export function useEmrNotes(openNote: WorkspaceNote | null): { latestNote: WorkspaceNote | null; pushTarget: WorkspaceNote | null } {
  const notes = useWorkspaceNotes((s) => s.source.notes);
  return useMemo(() => {
    const asWorkspace = (n: NoteListItem | null): WorkspaceNote | null => (n ? { ...n } : null);
    const open = currentOpenNote(notes, openNote as unknown as NoteListItem | null);
    return { latestNote: asWorkspace(smartPushNote(null, notes)), pushTarget: asWorkspace(smartPushNote(open, notes)) };
  }, [notes, openNote]);
}
