// The current operation (src/commands/operation.cpp): cancel it, finish the recording, and ask
// for an update check.
import { caller, type Command, type NoArgs } from "./call";

export interface OperationCommands {
  cancel_operation: Command<NoArgs, null>;
  finish_recording: Command<NoArgs, null>;
  trigger_update_check: Command<NoArgs, null>;
}

const call = caller<OperationCommands>();

export const cancelOperation = () => call("cancel_operation");
export const finishRecording = () => call("finish_recording");
export const triggerUpdateCheck = () => call("trigger_update_check");
