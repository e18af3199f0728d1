// Conversations: the stored form of a cloud note under users/{uid}/conversations/{id}, its
// creation from a transcript, and the decoding of query results into notes-list items through a
// bounded cache, so that an unchanged document is decrypted once however many snapshots arrive.
import { db } from "../identity/identity";
import type { DocumentData, QueryDocument } from "../identity/documentStore";
import { nowIso, openRecord, sealRecord, type ConversationRecord } from "./noteEncryption";

export const DECODE_CACHE_LIMIT = 1500;

export interface TranscriptChunk {
  text: string;
  timestamp: number;
}

export interface TranscriptRecord {
  chunks: TranscriptChunk[];
  language: string;
  translating: false;
}

export interface ConversationMessage {
  role: "user" | "assistant";
  content: string;
  created?: string;
  prompt?: { name: string; id: string };
  streaming?: boolean;
  completed?: boolean;
}

/** A decoded conversation as the notes list reads it: the record and three marks. */
export interface ConversationItem extends ConversationRecord {
  id: string;
  created: string | null;
  updated: string | null;
  archived: boolean;
  name?: string;
  messages?: ConversationMessage[];
  medicalContext?: { transcript?: Partial<TranscriptRecord>; additionalContext?: { content: string }[] };
  __pending: boolean;
  __decryptError: boolean;
  __wasEncrypted: boolean;
}

export function conversationPath(userId: string, id: string): string {
  return `users/${userId}/conversations/${id}`;
}

export function conversationsCollection(userId: string): string {
  return `users/${userId}/conversations`;
}

/** The text split at runs of line breaks; trimmed, empty pieces dropped, numbered from 0. */
export function transcriptToChunks(text: string, language = "en"): TranscriptRecord {
  const pieces = text
    .split(/(?:\r?\n|\r)+/)
    .map((p) => p.trim())
    .filter((p) => p.length > 0);
  return { chunks: pieces.map((p, i) => ({ text: p, timestamp: i })), language, translating: false };
}

export interface NewConversation {
  userId: string;
  transcriptText: string;
  language?: string;
  prompt?: ConversationRecord;
  additionalContext?: { content: string }[];
}

/** Writes a new conversation (set with merge) and answers its id; a write failure rejects. */
export async function createConversation(input: NewConversation): Promise<string> {
  const id = crypto.randomUUID();
  const now = nowIso();
  const record: ConversationRecord = {
    id,
    name: new Date().toLocaleString(),
    messages: [],
    created: now,
    updated: now,
    type: "data",
    ...(input.prompt ? { prompt: input.prompt } : {}),
    medicalContext: {
      transcript: transcriptToChunks(input.transcriptText, input.language ?? "en"),
      additionalContext: input.additionalContext ?? [],
    },
  };
  await db.set(conversationPath(input.userId, id), sealRecord(record, input.userId), { merge: true });
  return id;
}

const text = (v: unknown) => (v === undefined || v === null ? "" : String(v));

/** A cheap fingerprint of a stored document: when it is unchanged the decoded item is too. */
export function conversationSignature(data: DocumentData, pending: boolean): string {
  const encrypted = typeof data.encrypted === "string" ? data.encrypted : "";
  return [
    text(data.updated),
    text(data.created),
    data.archived === true ? "true" : "false",
    text(data.group),
    pending ? "true" : "false",
    encrypted.length,
    encrypted.slice(0, 32),
    encrypted.slice(-32),
  ].join("|");
}

const cache = new Map<string, { signature: string; item: ConversationItem }>();
let decryptions = 0;

export function clearDecodeCache(): void {
  cache.clear();
}

/** For tests: how many documents were decrypted (not served from the cache) so far. */
export function decryptionCount(): number {
  return decryptions;
}

export function decodeCacheSize(): number {
  return cache.size;
}

const str = (v: unknown) => (typeof v === "string" ? v : null);

function decode(userId: string, doc: QueryDocument): ConversationItem {
  const stored = doc.data;
  const wasEncrypted = typeof stored.encrypted === "string";
  try {
    if (wasEncrypted) decryptions += 1;
    const record = openRecord(stored, userId);
    return {
      ...record,
      id: str(record.id) ?? str(stored.id) ?? doc.id,
      created: str(record.created) ?? str(stored.created),
      updated: str(record.updated) ?? str(stored.updated),
      archived: typeof record.archived === "boolean" ? record.archived : stored.archived === true,
      __pending: doc.hasPendingWrites,
      __decryptError: false,
      __wasEncrypted: wasEncrypted,
    };
  } catch {
    return {
      id: str(stored.id) ?? doc.id,
      created: str(stored.created),
      updated: str(stored.updated),
      folderId: stored.folderId ?? null,
      archived: stored.archived === true,
      group: str(stored.group) ?? "me",
      name: "",
      messages: [],
      __pending: doc.hasPendingWrites,
      __decryptError: true,
      __wasEncrypted: wasEncrypted,
    };
  }
}

/** The notes-list item of a query document, decrypted again only when its signature changed. */
export function decodeConversation(userId: string, doc: QueryDocument): ConversationItem {
  const key = `${userId}:${doc.id}`;
  const signature = conversationSignature(doc.data, doc.hasPendingWrites);
  const hit = cache.get(key);
  if (hit && hit.signature === signature) return hit.item;
  const item = decode(userId, doc);
  cache.delete(key);
  cache.set(key, { signature, item });
  if (cache.size > DECODE_CACHE_LIMIT) cache.delete(cache.keys().next().value!);
  return item;
}
