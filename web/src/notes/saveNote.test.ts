import { beforeEach, describe, expect, it, vi } from "vitest";
import { CommandError } from "../bridge/commandError";

let privacy = false;
const invoke = vi.fn(async (cmd: string, _args?: unknown): Promise<unknown> =>
  cmd === "get_settings" ? { privacy_mode_enabled: privacy } : null,
);
vi.mock("../bridge/invoke", () => ({ invoke: (...a: [string, unknown]) => invoke(...a) }));

import { MemoryDocumentStore } from "../identity/documentStore";
import { installIdentity } from "../identity/identity";
import { FakeAuth, FakeUser } from "../testing/fakeAuth";
import { decryptRecord, sealRecord } from "../noteformat/noteEncryption";
import type { NoteListItem } from "./noteItems";
import { saveNote } from "./saveNote";

const PATH = "users/u1/conversations/c1";
let docs: MemoryDocumentStore;
let auth: FakeAuth;

const cloudNote = (over: Partial<NoteListItem> = {}): NoteListItem => ({
  id: "c1", source: "cloud", title: "Visit", content: "Old", transcript: "", created: 1, updated: "2026-01-01T00:00:00.000Z",
  locked: false, failed: false, ...over,
});

function seed(record: Record<string, unknown>) {
  docs.put(PATH, sealRecord({ id: "c1", name: "Visit", created: "2025-12-31T00:00:00.000Z", updated: "2026-01-01T00:00:00.000Z", ...record }, "u1"));
}
const stored = () => decryptRecord(docs.peek(PATH)!.encrypted as string, "u1");

beforeEach(() => {
  privacy = false;
  invoke.mockClear();
  docs = new MemoryDocumentStore();
  auth = new FakeAuth();
  auth.currentUser = new FakeUser("u1");
  installIdentity({ auth, db: docs });
});

describe("saveNote", () => {
  it("replaces the last assistant message, renames and stamps the record, and keeps the rest", async () => {
    seed({
      messages: [
        { role: "assistant", content: "First draft" },
        { role: "user", content: "Shorter please" },
        { role: "assistant", content: "Old", completed: true, streaming: false },
      ],
      medicalContext: { transcript: { chunks: [{ text: "Hi", timestamp: 0 }] } },
    });
    const { updated } = await saveNote(cloudNote(), "Clinic letter", "New text", "u1");
    const r = stored();
    expect(r.name).toBe("Clinic letter");
    expect(r.updated).toBe(updated);
    expect(docs.peek(PATH)!.updated).toBe(updated);
    expect(docs.peek(PATH)!.created).toBe("2025-12-31T00:00:00.000Z");
    expect((r.messages as { content: string }[]).map((m) => m.content)).toEqual(["First draft", "Shorter please", "New text"]);
    expect(r.medicalContext).toEqual({ transcript: { chunks: [{ text: "Hi", timestamp: 0 }] } });
  });

  it("appends an assistant message to a conversation that has none", async () => {
    seed({ messages: [] });
    await saveNote(cloudNote(), "T", "Written by hand", "u1");
    expect(stored().messages).toEqual([
      { role: "assistant", content: "Written by hand", completed: true, streaming: false, created: stored().updated },
    ]);
  });

  it("refuses when another device saved since editing began, even when the list already shows that save", async () => {
    seed({ messages: [] });
    docs.put(PATH, sealRecord({ id: "c1", updated: "2026-02-02T00:00:00.000Z", messages: [{ role: "assistant", content: "Theirs" }] }, "u1"));
    const before = docs.peek(PATH);
    // The list has re-read the item: its `updated` is the other device's; the editor's base is not.
    const fromList = cloudNote({ updated: "2026-02-02T00:00:00.000Z" });
    await expect(saveNote(fromList, "T", "Mine", "u1", "2026-01-01T00:00:00.000Z")).rejects.toThrow(
      "This note changed on another device. Reopen it before editing.",
    );
    expect(docs.peek(PATH)).toEqual(before);
    // A second save of the editor's own goes through against the value its first save wrote.
    seed({ messages: [] });
    const first = await saveNote(cloudNote(), "T", "One", "u1");
    await saveNote(cloudNote(), "T", "Two", "u1", first.updated);
    expect((stored().messages as { content: string }[])[0].content).toBe("Two");
  });

  it("refuses a change that lands between the transaction's read and its commit", async () => {
    seed({ messages: [] });
    docs.beforeCommit = () => {
      docs.beforeCommit = null;
      docs.put(PATH, sealRecord({ id: "c1", updated: "2026-03-03T00:00:00.000Z", messages: [] }, "u1"));
    };
    await expect(saveNote(cloudNote(), "T", "Mine", "u1")).rejects.toThrow("This note changed on another device.");
    expect(stored().updated).toBe("2026-03-03T00:00:00.000Z");
  });

  it.each([
    ["another user is signed in", () => (auth.currentUser = new FakeUser("u2")), cloudNote(), "This note is not available for editing."],
    ["the note is locked", () => undefined, cloudNote({ source: "local", locked: true }), "This note is not available for editing."],
    ["the note could not be read", () => undefined, cloudNote({ failed: true }), "This note is not available for editing."],
    ["privacy mode is on", () => (privacy = true), cloudNote(), "Cloud notes are unavailable in offline mode."],
    ["the document is gone", () => docs.put("users/u1/conversations/other", {}), cloudNote({ id: "c9" }), "This note no longer exists."],
  ])("fails when %s, writing nothing", async (_name, arrange, note, text) => {
    seed({ messages: [] });
    arrange();
    const before = docs.peek(PATH);
    await expect(saveNote(note, "T", "C", "u1")).rejects.toThrow(text);
    expect(docs.peek(PATH)).toEqual(before);
  });

  it("fails when the account changes during the save", async () => {
    seed({ messages: [] });
    docs.beforeCommit = null;
    invoke.mockImplementationOnce(async () => {
      auth.currentUser = new FakeUser("u2");
      return { privacy_mode_enabled: false };
    });
    // The first check passed; the one inside the transaction sees the new account.
    await expect(saveNote(cloudNote(), "T", "C", "u1")).rejects.toThrow("Your account changed. Please reopen this note.");
  });

  it("saves a local note through the back end with its id as a number, passing refusals on", async () => {
    await saveNote(cloudNote({ source: "local", id: "42" }), "Letter", "Body", "u1");
    expect(invoke).toHaveBeenLastCalledWith("update_local_scribe", { id: 42, title: "Letter", content: "Body", expectedUserId: "u1" });
    invoke.mockRejectedValueOnce(new CommandError("update_local_scribe", "Unlock this note before editing it"));
    await expect(saveNote(cloudNote({ source: "local", id: "42" }), "L", "B", "u1")).rejects.toBeInstanceOf(CommandError);
  });
});
