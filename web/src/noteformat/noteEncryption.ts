// Cloud notes are encrypted on this side before they are written: the document database holds a
// few plain fields for queries and ordering and one ciphertext, `encrypted`, in the salted format
// of `openssl enc -aes-256-cbc -md md5` (the format the product's other apps read and write).
// The passphrase is the record's group for a record shared with a group, else the user's id; it
// is taken from the session at run time and never stored or logged, nor are decrypted records.
import CryptoJS from "crypto-js";
import type { DocumentData } from "../identity/documentStore";

export type ConversationRecord = Record<string, unknown>;

const SALTED = "Salted__";
const KEY_WORDS = 8; // 32 bytes
const IV_WORDS = 4; // 16 bytes

function wordsToBytes(words: CryptoJS.lib.WordArray): Uint8Array {
  const out = new Uint8Array(words.sigBytes);
  for (let i = 0; i < words.sigBytes; i++) out[i] = (words.words[i >>> 2] >>> (24 - (i % 4) * 8)) & 0xff;
  return out;
}

function bytesToWords(bytes: Uint8Array): CryptoJS.lib.WordArray {
  const words: number[] = [];
  for (let i = 0; i < bytes.length; i++) words[i >>> 2] = (words[i >>> 2] ?? 0) | (bytes[i] << (24 - (i % 4) * 8));
  return CryptoJS.lib.WordArray.create(words, bytes.length);
}

// OpenSSL's EVP_BytesToKey with MD5 and one round: 32 key bytes, then 16 IV bytes.
function deriveKeyAndIv(passphrase: string, salt: CryptoJS.lib.WordArray) {
  const derived = CryptoJS.EvpKDF(passphrase, salt, { keySize: KEY_WORDS + IV_WORDS, hasher: CryptoJS.algo.MD5, iterations: 1 });
  const bytes = wordsToBytes(derived);
  return { key: bytesToWords(bytes.slice(0, 32)), iv: bytesToWords(bytes.slice(32, 48)) };
}

/** The whole record, encrypted with a fresh salt; standard Base64 of "Salted__", salt, ciphertext. */
export function encryptRecord(record: ConversationRecord, passphrase: string): string {
  const salt = crypto.getRandomValues(new Uint8Array(8));
  const { key, iv } = deriveKeyAndIv(passphrase, bytesToWords(salt));
  // AES-CBC with PKCS#7 padding, crypto-js's defaults.
  const cipher = CryptoJS.AES.encrypt(CryptoJS.enc.Utf8.parse(JSON.stringify(record)), key, { iv });
  const body = wordsToBytes(cipher.ciphertext);
  const out = new Uint8Array(16 + body.length);
  out.set(new TextEncoder().encode(SALTED), 0);
  out.set(salt, 8);
  out.set(body, 16);
  return CryptoJS.enc.Base64.stringify(bytesToWords(out));
}

/** Reverses `encryptRecord`; a wrong passphrase or damaged text throws (padding, UTF-8 or JSON). */
export function decryptRecord(text: string, passphrase: string): ConversationRecord {
  // `openssl enc -base64` breaks its output into lines.
  const base64 = text.replace(/\s+/g, "");
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(base64)) throw new Error("The note is not valid Base64");
  const bytes = wordsToBytes(CryptoJS.enc.Base64.parse(base64));
  if (bytes.length < 32 || new TextDecoder().decode(bytes.slice(0, 8)) !== SALTED || (bytes.length - 16) % 16 !== 0)
    throw new Error("The note is not in the salted format");
  const { key, iv } = deriveKeyAndIv(passphrase, bytesToWords(bytes.slice(8, 16)));
  const cipherParams = CryptoJS.lib.CipherParams.create({ ciphertext: bytesToWords(bytes.slice(16)) });
  const plain = wordsToBytes(CryptoJS.AES.decrypt(cipherParams, key, { iv, padding: CryptoJS.pad.NoPadding }));
  // PKCS#7 checked in full: crypto-js's own unpadding reads only the last byte.
  const pad = plain[plain.length - 1];
  if (pad < 1 || pad > 16 || plain.length < pad || plain.slice(plain.length - pad).some((b) => b !== pad))
    throw new Error("The note could not be decrypted");
  let json: string;
  try {
    json = new TextDecoder("utf-8", { fatal: true }).decode(plain.slice(0, plain.length - pad));
  } catch {
    throw new Error("The note could not be decrypted");
  }
  const record = JSON.parse(json) as unknown;
  if (typeof record !== "object" || record === null || Array.isArray(record))
    throw new Error("The note could not be decrypted");
  return record as ConversationRecord;
}

/** A group other than "me" and "public" shares the record under the group's key. */
export function groupPassphrase(group: unknown): string | null {
  return typeof group === "string" && group !== "" && group !== "me" && group !== "public" ? group : null;
}

export function nowIso(): string {
  return new Date().toISOString();
}

/** The stored document: the plain fields (with their defaults) and the encrypted record. */
export function sealRecord(record: ConversationRecord, userId: string): DocumentData {
  const now = nowIso();
  const pick = <T>(key: string, fallback: T) => (record[key] === undefined ? fallback : (record[key] as T));
  return {
    encrypted: encryptRecord(record, groupPassphrase(record.group) ?? userId),
    id: record.id,
    updated: pick("updated", now),
    created: pick("created", now),
    archived: pick("archived", false),
    folderId: pick("folderId", null),
    draft: pick("draft", false),
    itemType: pick("itemType", null),
    group: pick("group", "me"),
    type: "data",
  };
}

/** The record of a stored document: the group's key first when it has one, then the user's. */
export function openRecord(document: DocumentData, userId: string): ConversationRecord {
  if (typeof document.encrypted !== "string") return document;
  const group = groupPassphrase(document.group);
  if (group !== null) {
    try {
      return decryptRecord(document.encrypted, group);
    } catch {
      // A record the user wrote before it was shared still opens with the user's key.
    }
  }
  return decryptRecord(document.encrypted, userId);
}
