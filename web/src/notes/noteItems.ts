// The one shape of a note in the list and the note view, whichever store it came from, and the
// list's filtering, order, date labels and row texts.
import type { LocalScribeEntry } from "../commands/localScribes";
import type { ConversationItem } from "../noteformat/conversations";

export type NoteSource = "cloud" | "local";
export type SourceFilter = "all" | NoteSource;

export interface NoteListItem {
  /** Cloud: the document id; local: the entry's integer id as decimal text. */
  id: string;
  source: NoteSource;
  title: string;
  content: string;
  transcript: string;
  /** Milliseconds since the epoch; 0 when unknown. */
  created: number;
  /** Cloud notes: the conversation's `updated`, the editor's conflict token. */
  updated?: string;
  locked: boolean;
  failed: boolean;
  /** Cloud notes: local writes the server has not acknowledged. */
  pending?: boolean;
}

export const UNTITLED = "Untitled note";
export const LOCKED_TITLE = "Locked note";

function parseTime(v: unknown): number | null {
  if (typeof v !== "string" || v === "") return null;
  const t = Date.parse(v);
  return Number.isNaN(t) ? null : t;
}

export function transcriptOf(item: ConversationItem): string {
  const chunks = item.medicalContext?.transcript?.chunks;
  if (!Array.isArray(chunks)) return "";
  return chunks
    .map((c) => (c && typeof c.text === "string" ? c.text : ""))
    .join("\n\n");
}

function lastAssistantText(item: ConversationItem): string {
  const messages = Array.isArray(item.messages) ? item.messages : [];
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m && m.role === "assistant" && typeof m.content === "string") return m.content;
  }
  return "";
}

export function fromConversation(item: ConversationItem): NoteListItem {
  const transcript = transcriptOf(item);
  const note: NoteListItem = {
    id: item.id,
    source: "cloud",
    title: typeof item.name === "string" && item.name !== "" ? item.name : UNTITLED,
    content: lastAssistantText(item) || transcript,
    transcript,
    created: parseTime(item.created) ?? parseTime(item.updated) ?? 0,
    locked: false,
    failed: item.__decryptError === true,
    pending: item.__pending === true,
  };
  if (typeof item.updated === "string") note.updated = item.updated;
  return note;
}

export function fromLocalEntry(entry: LocalScribeEntry): NoteListItem {
  const readable = entry.decrypt_status === "decrypted";
  return {
    id: String(entry.id),
    source: "local",
    title: readable ? entry.title : LOCKED_TITLE,
    content: readable ? entry.content : "",
    transcript: "",
    created: entry.created * 1000,
    locked: entry.decrypt_status === "locked",
    failed: entry.decrypt_status === "failed",
  };
}

/** Cloud conversations that are not archived, then the local entries, in store order. */
export function combineNotes(cloud: ConversationItem[], local: LocalScribeEntry[]): NoteListItem[] {
  return [...cloud.filter((c) => c.archived !== true).map(fromConversation), ...local.map(fromLocalEntry)];
}

/** The notes of `source` whose title, content or transcript holds the query, newest first. */
export function filterNotes(notes: NoteListItem[], query: string, source: SourceFilter): NoteListItem[] {
  const q = query.trim().toLocaleLowerCase();
  return notes
    .filter((n) => source === "all" || n.source === source)
    .filter((n) => q === "" || [n.title, n.content, n.transcript].join(" ").toLocaleLowerCase().includes(q))
    .sort((a, b) => b.created - a.created);
}

// The local calendar day counted on a clock without daylight saving: local midnights are 23 or
// 25 hours apart around a change, and rounding those can merge or skip a day.
function dayNumber(d: Date): number {
  return Date.UTC(d.getFullYear(), d.getMonth(), d.getDate()) / 86_400_000;
}

/** "Today", "Yesterday", or the local date with the month's name (and the year when not this one). */
export function noteDateLabel(created: number, now: number = Date.now()): string {
  const day = new Date(created);
  const today = new Date(now);
  const diff = dayNumber(today) - dayNumber(day);
  if (diff === 0) return "Today";
  if (diff === 1) return "Yesterday";
  return day.toLocaleDateString(undefined, {
    month: "long",
    day: "numeric",
    ...(day.getFullYear() !== today.getFullYear() ? { year: "numeric" } : {}),
  });
}

export function noteTimeLabel(created: number): string {
  return new Date(created).toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" });
}

export function noteLongDate(created: number): string {
  return new Date(created).toLocaleDateString(undefined, { month: "long", day: "numeric", year: "numeric" });
}

export const SUBTITLE_LENGTH = 110;
/** The note is read for its subtitle this much at a time: a note of megabytes costs what its start does. */
const SUBTITLE_SCAN = 4096;

export function noteSubtitle(note: NoteListItem): string {
  if (note.failed) return "Unable to read note";
  if (note.locked) return "Unlock to read";
  let cut = "";
  for (let at = 0; cut.length < SUBTITLE_LENGTH && at < note.content.length; at += SUBTITLE_SCAN)
    cut += note.content.slice(at, at + SUBTITLE_SCAN).replace(/[#*_`]/g, "");
  cut = cut.slice(0, SUBTITLE_LENGTH);
  // Shown on one line, as the page would lay it out anyway.
  const line = cut.replace(/\s+/g, " ").trim();
  return line === "" ? "Open note" : line;
}

const readable = (n: NoteListItem) => !n.locked && !n.failed;

/** What Smart Push works on: the open note when readable, else the first readable one with text. */
export function smartPushNote(open: NoteListItem | null, notes: NoteListItem[]): NoteListItem | null {
  if (open && readable(open)) return open;
  return notes.find((n) => readable(n) && n.content.trim() !== "") ?? null;
}

export const noteKey = (n: Pick<NoteListItem, "source" | "id">) => `${n.source}:${n.id}`;

/** The open note as the list now has it (edits from the stores show at once), else its last copy. */
export function currentOpenNote(notes: NoteListItem[], open: NoteListItem | null): NoteListItem | null {
  if (!open) return null;
  return notes.find((n) => n.source === open.source && n.id === open.id) ?? open;
}
