// The signed-in user's local notes (src/commands/local_scribes.cpp). An expected user id makes a
// command refuse to act for anyone but that user.
import { caller, keepaliveCaller, type ArgsOf, type Command } from "./call";

export interface LocalScribeEntry {
  id: number;
  /** Seconds since the epoch. */
  created: number;
  title: string;
  content: string;
  template_name: string | null;
  /** A "locked" or "failed" field reads as a placeholder text. */
  decrypt_status: "decrypted" | "locked" | "failed";
}

export interface LocalScribesCommands {
  get_local_scribes: Command<{ expectedUserId?: string | null }, LocalScribeEntry[]>;
  /** Answers the new note's id. */
  add_local_scribe: Command<
    { title: string; content: string; templateName?: string | null; expectedUserId?: string | null },
    number
  >;
  update_local_scribe: Command<{ id: number; title: string; content: string; expectedUserId: string }, null>;
  delete_local_scribe: Command<{ id: number; created?: number | null; expectedUserId?: string | null }, null>;
}

const call = caller<LocalScribesCommands>();
const callOnHide = keepaliveCaller<LocalScribesCommands>();

export const getLocalScribes = (expectedUserId?: string | null) => call("get_local_scribes", { expectedUserId });
export const addLocalScribe = (args: ArgsOf<LocalScribesCommands, "add_local_scribe">) =>
  call("add_local_scribe", args);
export const updateLocalScribe = (args: ArgsOf<LocalScribesCommands, "update_local_scribe">) =>
  call("update_local_scribe", args);
export const deleteLocalScribe = (args: ArgsOf<LocalScribesCommands, "delete_local_scribe">) =>
  call("delete_local_scribe", args);
/** The same, sent while the page goes away (reload or close); unanswered. */
export const addLocalScribeOnHide = (args: ArgsOf<LocalScribesCommands, "add_local_scribe">) =>
  callOnHide("add_local_scribe", args);
