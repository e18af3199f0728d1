import { beforeEach, expect, it } from "vitest";
import { resetWorkspaceRecording, setWorkspaceSavedNote, useWorkspaceRecordingStore } from "./workspaceRecordingStore";

const context = { userId: "ada", userGeneration: 1, recordingGeneration: 1, operationId: "op" };

beforeEach(() => {
  resetWorkspaceRecording();
  useWorkspaceRecordingStore.setState({ owner: "ada", phase: "processing" });
});

it.each([
  ["a Home recording of the owner", { ...context, workspace: true }, 1],
  ["a dictation of the owner", { ...context }, 0],
  ["a Home recording of someone else", { ...context, userId: "bob", workspace: true }, 0],
])("a note saved by %s raises the revision by %i", (_name, scope, rise) => {
  setWorkspaceSavedNote(scope, { source: "local", id: "7" });
  expect(useWorkspaceRecordingStore.getState().revision).toBe(rise);
});

it("a reset puts every field back", () => {
  useWorkspaceRecordingStore.setState({ transcript: "hello", error: "x", revision: 3 });
  resetWorkspaceRecording();
  expect(useWorkspaceRecordingStore.getState()).toMatchObject({ owner: null, phase: "idle", transcript: "", error: null, revision: 0 });
});
