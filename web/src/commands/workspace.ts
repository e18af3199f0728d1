// The workspace commands (src/commands/workspace.cpp): the recording status, starting a workspace
// recording, and the microphone privacy settings.
import { caller, type Command, type NoArgs } from "./call";
import type { OperationContext } from "./userSession";

export interface RecordingStatus {
  context: OperationContext | null;
  paused: boolean;
  recording: boolean;
  systemAudio: boolean;
}

export interface WorkspaceCommands {
  open_microphone_settings: Command<NoArgs, null>;
  get_recording_status: Command<NoArgs, RecordingStatus>;
  /** Refused with "Finish the current recording before starting another." while one runs. */
  start_workspace_recording: Command<NoArgs, null>;
}

const call = caller<WorkspaceCommands>();

export const openMicrophoneSettings = () => call("open_microphone_settings");
export const getRecordingStatus = () => call("get_recording_status");
export const startWorkspaceRecording = () => call("start_workspace_recording");
