// Saving an edited note back to its store. A local note goes through the back end; a cloud note is
// rewritten in one transaction that refuses to overwrite another device's change: the stored
// `updated` must still be the one the editor started from (`baseUpdated`, which after a save of
// its own is the value that save wrote), never the list's latest copy, which may already carry
// the other device's edit.
import { updateLocalScribe } from "../commands/localScribes";
import { getSettings } from "../commands/settings";
import { auth, db } from "../identity/identity";
import { conversationPath, type ConversationMessage } from "../noteformat/conversations";
import { nowIso, openRecord, sealRecord } from "../noteformat/noteEncryption";
import type { NoteListItem } from "./noteItems";

export const NOT_EDITABLE_TEXT = "This note is not available for editing.";
export const OFFLINE_MODE_TEXT = "Cloud notes are unavailable in offline mode.";
export const GONE_TEXT = "This note no longer exists.";
export const ACCOUNT_CHANGED_TEXT = "Your account changed. Please reopen this note.";
export const CONFLICT_TEXT = "This note changed on another device. Reopen it before editing.";

// Plain fields a record written by an older app may lack; the stored ones are kept for them.
const PLAIN_FIELDS = ["created", "archived", "folderId", "draft", "itemType", "group"] as const;

export interface SaveOutcome {
  /** Cloud notes: the `updated` this save wrote. */
  updated?: string;
}

export async function saveNote(
  note: NoteListItem,
  title: string,
  content: string,
  userId: string,
  baseUpdated: string | undefined = note.updated,
): Promise<SaveOutcome> {
  // An id is one path segment: a slash would address another document.
  if (auth.currentUser?.uid !== userId || note.locked || note.failed || note.id.includes("/"))
    throw new Error(NOT_EDITABLE_TEXT);
  if (note.source === "local") {
    await updateLocalScribe({ id: Number(note.id), title, content, expectedUserId: userId });
    return {};
  }
  const settings = await getSettings();
  if (settings.privacy_mode_enabled === true) throw new Error(OFFLINE_MODE_TEXT);

  const path = conversationPath(userId, note.id);
  return db.runTransaction(async (tx) => {
    const snap = await tx.get(path);
    if (!snap.exists || !snap.data) throw new Error(GONE_TEXT);
    if (auth.currentUser?.uid !== userId) throw new Error(ACCOUNT_CHANGED_TEXT);
    const stored = snap.data;
    const record = openRecord(stored, userId);
    const storedUpdated = typeof record.updated === "string" ? record.updated : stored.updated;
    if (storedUpdated !== baseUpdated) throw new Error(CONFLICT_TEXT);

    const now = nowIso();
    const messages = (Array.isArray(record.messages) ? record.messages : []).map((m) => ({ ...(m as ConversationMessage) }));
    const last = messages.map((m) => m.role).lastIndexOf("assistant");
    if (last >= 0) messages[last].content = content;
    else messages.push({ role: "assistant", content, completed: true, streaming: false, created: now });

    const next: Record<string, unknown> = { ...record, name: title, messages, updated: now };
    const sealed = sealRecord(next, userId);
    for (const key of PLAIN_FIELDS) if (next[key] === undefined && stored[key] !== undefined) sealed[key] = stored[key];
    tx.set(path, sealed);
    return { updated: now };
  });
}
