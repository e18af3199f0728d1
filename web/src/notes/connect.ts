// Plugs the notes into the main window: the root subscribes the note templates for each signed-in
// user and sign-out clears them and the cloud notes; inside the workspace shell, its banner hook
// runs the one notes source that My notes, Home's recent notes, the open note and the unlock form
// share, and a note saved from a Home recording reloads the list.
import { connectMainWindow } from "../app/seams";
import { clearPrompts, getAllTemplates, subscribePrompts } from "../stores/promptsStore";
import { useScribesStore } from "../stores/scribesStore";
import { useWorkspaceRecordingStore } from "../stores/workspaceRecordingStore";
import {
  connectRecordingRevision,
  NotesSection,
  RecentNotesSlot,
  UnlockNotesForm,
  useNotesError,
  WorkspaceNoteView,
} from "./workspaceParts";

connectRecordingRevision(() => useWorkspaceRecordingStore((s) => s.revision));

connectMainWindow({
  prompts: { getAllTemplates, subscribe: (uid) => subscribePrompts(uid), clear: clearPrompts },
  scribes: { clear: () => useScribesStore.getState().clear() },
  NotesSection,
  NoteView: WorkspaceNoteView,
  RecentNotes: RecentNotesSlot,
  UnlockNotesForm,
  useNotesError,
});
