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

/** A page of the list (or of a search), newest first. */
export interface LocalScribesPage {
  notes: LocalScribeEntry[];
  /** Notes in the list, or matching the search. */
  total: number;
  /** Where the next page starts; null after the last note. */
  next: string | null;
  /** The store's state the page was read at, for `get_local_scribes_changes`. */
  version: string;
}

export interface LocalScribesChanges {
  /** Added or edited since the version. */
  notes: LocalScribeEntry[];
  removed: number[];
  /** The store cannot say what changed: read the pages again. */
  reset: boolean;
  total: number;
  version: string;
}

interface PageArgs {
  cursor?: string | null;
  limit?: number;
  expectedUserId?: string | null;
}

export interface LocalScribesCommands {
  get_local_scribes_page: Command<PageArgs, LocalScribesPage>;
  search_local_scribes: Command<PageArgs & { query: string }, LocalScribesPage>;
  get_local_scribes_changes: Command<{ since: string; expectedUserId?: string | null }, LocalScribesChanges>;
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
export const getLocalScribesPage = (args: PageArgs) => call("get_local_scribes_page", args);
export const searchLocalScribes = (args: PageArgs & { query: string }) => call("search_local_scribes", args);
export const getLocalScribesChanges = (since: string, expectedUserId?: string | null) =>
  call("get_local_scribes_changes", { since, expectedUserId });
export const addLocalScribe = (args: ArgsOf<LocalScribesCommands, "add_local_scribe">) =>
  call("add_local_scribe", args);
export const updateLocalScribe = (args: ArgsOf<LocalScribesCommands, "update_local_scribe">) =>
  call("update_local_scribe", args);
export const deleteLocalScribe = (args: ArgsOf<LocalScribesCommands, "delete_local_scribe">) =>
  call("delete_local_scribe", args);
/** The same, sent while the page goes away (reload or close); unanswered. */
export const addLocalScribeOnHide = (args: ArgsOf<LocalScribesCommands, "add_local_scribe">) =>
  callOnHide("add_local_scribe", args);
