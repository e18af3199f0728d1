// The held clip and the raw swap of cloud dictation (src/commands/cloud_dictation.cpp).
import { caller, type Command, type NoArgs } from "./call";

export interface CloudDictationCommands {
  /** Uploads the held clip again; answers the final text, which also goes to the clipboard. */
  retry_pending_dictation: Command<NoArgs, string>;
  /** Whether a clip is held and younger than 900 s. */
  has_pending_dictation_retry: Command<NoArgs, boolean>;
  discard_pending_dictation: Command<NoArgs, null>;
  /** Puts the raw words of the last polished dictation at the caret, else on the clipboard. */
  use_raw_last_dictation: Command<NoArgs, "replaced" | "copied">;
}

const call = caller<CloudDictationCommands>();

export const retryPendingDictation = () => call("retry_pending_dictation");
export const hasPendingDictationRetry = () => call("has_pending_dictation_retry");
export const discardPendingDictation = () => call("discard_pending_dictation");
export const useRawLastDictation = () => call("use_raw_last_dictation");
