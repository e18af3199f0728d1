// The session commands (src/commands/user_session.cpp): who is signed in, the two-phase sign-out,
// and the operation contexts that tie an answer or an event to the operation that asked for it.
import { caller, type ArgsOf, type Command, type NoArgs } from "./call";

/** Read from this object form (keys in any order) or an array of the four values in this order. */
export interface OperationContext {
  userId: string;
  userGeneration: number;
  recordingGeneration: number;
  operationId: string;
}

/** The answer that starts a sign-out; the ticket commits it. */
export interface LogoutContext {
  userId: string | null;
  ticket: number;
}

export interface UserSessionCommands {
  /** Verifies the identity token for the user first (refused: "Authentication failed: {reason}"). */
  set_current_user: Command<{ userId: string; authToken: string }, null>;
  resume_session_after_failed_logout: Command<{ userId: string; authToken: string }, null>;
  begin_logout: Command<NoArgs, LogoutContext>;
  commit_logout: Command<{ ticket: number }, null>;
  /** The sign-out still pending, or null. */
  resume_logout: Command<NoArgs, LogoutContext | null>;
  clear_current_user: Command<NoArgs, null>;
  get_current_user: Command<NoArgs, string | null>;
  get_operation_context: Command<NoArgs, OperationContext>;
  validate_operation_context: Command<{ context: OperationContext }, boolean>;
  complete_recording_operation: Command<{ context: OperationContext }, null>;
}

const call = caller<UserSessionCommands>();

export const setCurrentUser = (args: ArgsOf<UserSessionCommands, "set_current_user">) =>
  call("set_current_user", args);
export const resumeSessionAfterFailedLogout = (
  args: ArgsOf<UserSessionCommands, "resume_session_after_failed_logout">,
) => call("resume_session_after_failed_logout", args);
export const beginLogout = () => call("begin_logout");
export const commitLogout = (ticket: number) => call("commit_logout", { ticket });
export const resumeLogout = () => call("resume_logout");
export const clearCurrentUser = () => call("clear_current_user");
export const getCurrentUser = () => call("get_current_user");
export const getOperationContext = () => call("get_operation_context");
export const validateOperationContext = (context: OperationContext) => call("validate_operation_context", { context });
export const completeRecordingOperation = (context: OperationContext) =>
  call("complete_recording_operation", { context });
