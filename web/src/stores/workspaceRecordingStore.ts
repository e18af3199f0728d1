// The progress of a visit recorded from the Home view, shared by the Home view (start and early
// phases), the recording-event processor (outcome), the window shell (reset per user, the error
// banner) and the notes list (reloads when `revision` rises).
import { create } from "zustand";
import type { OperationScope } from "../lib/operation";

export type WorkspaceRecordingPhase = "idle" | "starting" | "recording" | "processing" | "complete" | "error";

export interface WorkspaceSavedNote {
  source: "local" | "cloud";
  id: string;
}

export interface WorkspaceRecordingState {
  /** The user the Home recording belongs to. */
  owner: string | null;
  phase: WorkspaceRecordingPhase;
  /** Shown when the companion snapshot has none. */
  transcript: string;
  /** Shown in the shell's message banner. */
  error: string | null;
  /** Raised each time a Home recording's note has been saved; only the rise is kept. */
  revision: number;
}

const INITIAL: WorkspaceRecordingState = { owner: null, phase: "idle", transcript: "", error: null, revision: 0 };

export const useWorkspaceRecordingStore = create<WorkspaceRecordingState>()(() => ({ ...INITIAL }));

export function resetWorkspaceRecording(): void {
  useWorkspaceRecordingStore.setState({ ...INITIAL }, true);
}

/** Counts a saved note only for a Home recording (workspace scope) of the store's owner. */
export function setWorkspaceSavedNote(scope: OperationScope, _note: WorkspaceSavedNote): void {
  const { owner, revision } = useWorkspaceRecordingStore.getState();
  if (scope.workspace !== true || owner === null || scope.userId !== owner) return;
  useWorkspaceRecordingStore.setState({ revision: revision + 1 });
}
