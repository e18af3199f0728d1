// The cloud-note format against OpenSSL's own command-line tool, both ways, and the decoding of
// query documents into notes-list items.
import { execFileSync } from "node:child_process";
import { beforeEach, describe, expect, it } from "vitest";
import type { QueryDocument } from "../identity/documentStore";
import { clearDecodeCache, decodeConversation, decryptionCount, transcriptToChunks } from "./conversations";
import { decryptRecord, encryptRecord, openRecord, sealRecord } from "./noteEncryption";

const opensslEncrypt = (plain: string, pass: string) =>
  execFileSync("openssl", ["enc", "-aes-256-cbc", "-md", "md5", "-pass", `pass:${pass}`, "-base64"], {
    input: plain,
    stdio: ["pipe", "pipe", "ignore"],
  }).toString();
const opensslDecrypt = (cipher: string, pass: string) =>
  execFileSync("openssl", ["enc", "-d", "-aes-256-cbc", "-md", "md5", "-pass", `pass:${pass}`, "-base64", "-A"], {
    input: cipher,
    stdio: ["pipe", "pipe", "ignore"],
  }).toString();

const record = { id: "c1", name: "Visit — Ünïcode", messages: [{ role: "assistant", content: "# Plan\n\nRest" }] };

describe("note encryption", () => {
  it("writes what `openssl enc -d` reads, and reads what `openssl enc` writes", () => {
    const mine = encryptRecord(record, "user-1");
    expect(Buffer.from(mine, "base64").subarray(0, 8).toString()).toBe("Salted__");
    expect(JSON.parse(opensslDecrypt(mine, "user-1"))).toEqual(record);
    // openssl breaks its Base64 into lines of 64.
    const theirs = opensslEncrypt(JSON.stringify(record), "user-1");
    expect(theirs.trim()).toContain("\n");
    expect(decryptRecord(theirs, "user-1")).toEqual(record);
  });

  it("uses a fresh salt each time, and refuses a wrong passphrase or a damaged text", () => {
    const a = encryptRecord(record, "user-1");
    const b = encryptRecord(record, "user-1");
    expect(a).not.toBe(b);
    expect(decryptRecord(a, "user-1")).toEqual(decryptRecord(b, "user-1"));
    for (let i = 0; i < 20; i++) expect(() => decryptRecord(encryptRecord(record, `u${i}`), "someone-else")).toThrow();
    expect(() => decryptRecord(a.slice(0, -8), "user-1")).toThrow();
    expect(() => decryptRecord("not base64!", "user-1")).toThrow();
    expect(() => decryptRecord(Buffer.from("plain text, no salt here").toString("base64"), "user-1")).toThrow();
  });

  it("seals with the plain fields and their defaults, under the group's key when it is shared", () => {
    const sealed = sealRecord({ id: "c1", name: "N" }, "user-1");
    expect(sealed).toMatchObject({ id: "c1", archived: false, folderId: null, draft: false, itemType: null, group: "me", type: "data" });
    expect(Date.parse(sealed.created as string)).not.toBeNaN();
    expect(sealed.updated).toBe(sealed.created);
    expect(JSON.parse(opensslDecrypt(sealed.encrypted as string, "user-1"))).toEqual({ id: "c1", name: "N" });

    const shared = sealRecord({ id: "c2", group: "team-a", created: "2026-01-02T00:00:00.000Z" }, "user-1");
    expect(shared).toMatchObject({ group: "team-a", created: "2026-01-02T00:00:00.000Z" });
    expect(() => decryptRecord(shared.encrypted as string, "user-1")).toThrow();
    expect(openRecord(shared, "user-1")).toMatchObject({ id: "c2" });
    expect(sealRecord({ id: "c3", group: "public" }, "user-1").encrypted).toSatisfy(
      (e: string) => decryptRecord(e, "user-1").id === "c3",
    );
  });

  it("opens a group-shared record whose group key fails with the user's id", () => {
    const doc = { group: "team-a", encrypted: opensslEncrypt(JSON.stringify(record), "user-1") };
    expect(openRecord(doc, "user-1")).toEqual(record);
    expect(() => openRecord(doc, "user-2")).toThrow();
    const plain = { id: "p", name: "Plain" };
    expect(openRecord(plain, "user-1")).toBe(plain);
  });
});

describe("decodeConversation", () => {
  beforeEach(() => clearDecodeCache());
  const doc = (data: Record<string, unknown>, hasPendingWrites = false): QueryDocument => ({
    id: "doc-1",
    path: "users/u1/conversations/doc-1",
    data,
    hasPendingWrites,
  });

  it("decrypts an unchanged document once, and again when its signature changes", () => {
    const sealed = sealRecord({ id: "c1", name: "Clinic", created: "2026-05-01T10:00:00.000Z" }, "u1");
    const before = decryptionCount();
    const first = decodeConversation("u1", doc(sealed));
    for (let i = 0; i < 5; i++) expect(decodeConversation("u1", doc(structuredClone(sealed)))).toBe(first);
    expect(decryptionCount() - before).toBe(1);
    expect(first).toMatchObject({ id: "c1", name: "Clinic", archived: false, __pending: false, __decryptError: false, __wasEncrypted: true });
    expect(decodeConversation("u1", doc(sealed, true)).__pending).toBe(true);
    expect(decryptionCount() - before).toBe(2);
  });

  it("lists an undecryptable document from its stored fields, and a plain one as it is", () => {
    const sealed = sealRecord({ id: "c1", name: "Secret", created: "2026-05-01T10:00:00.000Z" }, "someone-else");
    expect(decodeConversation("u1", doc({ ...sealed, folderId: "f" }))).toEqual({
      id: "c1",
      created: "2026-05-01T10:00:00.000Z",
      updated: sealed.updated,
      folderId: "f",
      archived: false,
      group: "me",
      name: "",
      messages: [],
      __pending: false,
      __decryptError: true,
      __wasEncrypted: true,
    });
    clearDecodeCache();
    expect(decodeConversation("u1", doc({ name: "Plain", created: "2026-01-01" }))).toMatchObject({
      id: "doc-1",
      name: "Plain",
      updated: null,
      __wasEncrypted: false,
      __decryptError: false,
    });
  });
});

it("transcriptToChunks splits at runs of line breaks and numbers the kept pieces", () => {
  expect(transcriptToChunks("  Hello \n\n\r\n  \nWorld\r\nagain  ", "fr")).toEqual({
    chunks: [
      { text: "Hello", timestamp: 0 },
      { text: "World", timestamp: 1 },
      { text: "again", timestamp: 2 },
    ],
    language: "fr",
    translating: false,
  });
  expect(transcriptToChunks("")).toEqual({ chunks: [], language: "en", translating: false });
});
