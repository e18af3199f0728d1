import { describe, expect, it } from "vitest";
import type { ConversationItem } from "../noteformat/conversations";
import { combineNotes, currentOpenNote, filterNotes, fromConversation, fromLocalEntry, noteDateLabel, noteSubtitle, type NoteListItem } from "./noteItems";

const conv = (over: Partial<ConversationItem>): ConversationItem => ({
  id: "c", created: null, updated: null, archived: false, __pending: false, __decryptError: false, __wasEncrypted: true, ...over,
});

describe("NoteListItem", () => {
  it("maps a conversation: last assistant text, else the transcript; dates with fallbacks", () => {
    const withTranscript = conv({
      id: "c1",
      name: "",
      updated: "2026-02-01T10:00:00Z",
      messages: [{ role: "assistant", content: "Draft" }, { role: "assistant", content: "" }],
      medicalContext: { transcript: { chunks: [{ text: "Hello", timestamp: 0 }, { text: "WORLD", timestamp: 1 }] } },
    });
    expect(fromConversation(withTranscript)).toEqual({
      id: "c1", source: "cloud", title: "Untitled note", content: "Hello\n\nWORLD", transcript: "Hello\n\nWORLD",
      created: Date.parse("2026-02-01T10:00:00Z"), updated: "2026-02-01T10:00:00Z", locked: false, failed: false, pending: false,
    });
    const noted = fromConversation(conv({ name: "Visit", created: "not a date", messages: [{ role: "assistant", content: "# Plan" }], __pending: true }));
    expect(noted).toMatchObject({ title: "Visit", content: "# Plan", transcript: "", created: 0, pending: true });
  });

  it("maps local entries by their decryption state, and leaves archived conversations out", () => {
    const entry = { id: 7, created: 1_700_000_000, title: "T", content: "C", template_name: null };
    expect(fromLocalEntry({ ...entry, decrypt_status: "decrypted" })).toMatchObject({ id: "7", title: "T", content: "C", created: 1_700_000_000_000 });
    expect(fromLocalEntry({ ...entry, decrypt_status: "locked" })).toMatchObject({ title: "Locked note", content: "", locked: true, failed: false });
    const failed = fromLocalEntry({ ...entry, decrypt_status: "failed" });
    expect(failed).toMatchObject({ title: "Locked note", locked: false, failed: true });
    expect(noteSubtitle(failed)).toBe("Unable to read note");
    expect(combineNotes([conv({ id: "a" }), conv({ id: "b", archived: true })], [{ ...entry, decrypt_status: "decrypted" }]).map((n) => n.id)).toEqual(["a", "7"]);
  });

  it("makes a subtitle without Markdown marks, 110 characters at most", () => {
    const base = fromLocalEntry({ id: 1, created: 0, title: "", content: "", template_name: null, decrypt_status: "decrypted" });
    expect(noteSubtitle(base)).toBe("Open note");
    expect(noteSubtitle({ ...base, content: "# **Plan** _now_ `x`" })).toBe("Plan now x");
    expect(noteSubtitle({ ...base, content: "a".repeat(200) })).toHaveLength(110);
    // The 110 characters are counted before the text is laid on one line.
    expect(noteSubtitle({ ...base, content: "a".repeat(100) + "\n".repeat(10) + "b".repeat(20) })).toBe("a".repeat(100));
    expect(noteSubtitle({ ...base, content: "**  \n**" })).toBe("Open note");
    // Only the start of a long note is read, however many marks come first.
    expect(noteSubtitle({ ...base, content: "_a*".repeat(50_000) })).toBe("a".repeat(110));
    expect(noteSubtitle({ ...base, content: "#".repeat(10_000) + " Plan" + "x".repeat(5_000_000) })).toBe("Plan" + "x".repeat(105));
    expect(noteSubtitle({ ...base, locked: true })).toBe("Unlock to read");
  });
});

describe("filterNotes", () => {
  const note = (id: string, source: "cloud" | "local", created: number, text: Partial<NoteListItem> = {}): NoteListItem => ({
    id, source, title: "", content: "", transcript: "", created, locked: false, failed: false, ...text,
  });
  const notes = [
    note("old", "cloud", 1, { title: "Knee review" }),
    note("new", "local", 3, { content: "Follow-up in two weeks" }),
    note("mid", "cloud", 2, { transcript: "Patient reports CHEST pain" }),
  ];
  it.each([
    ["", "all", ["new", "mid", "old"]],
    ["  chest ", "all", ["mid"]],
    ["KNEE", "all", ["old"]],
    ["", "cloud", ["mid", "old"]],
    ["follow", "cloud", []],
    ["two weeks", "local", ["new"]],
  ] as const)("query %j from %s gives %j", (query, source, ids) => {
    expect(filterNotes(notes, query, source).map((n) => n.id)).toEqual(ids);
  });
});

describe("noteDateLabel", () => {
  const now = new Date(2026, 4, 15, 0, 30).getTime();
  it.each([
    [new Date(2026, 4, 15, 23, 59).getTime(), "Today"],
    [new Date(2026, 4, 14, 23, 59).getTime(), "Yesterday"],
    [new Date(2026, 4, 14, 0, 0).getTime(), "Yesterday"],
    [new Date(2026, 4, 13, 23, 59).getTime(), new Date(2026, 4, 13).toLocaleDateString(undefined, { month: "long", day: "numeric" })],
    [new Date(2025, 11, 31).getTime(), new Date(2025, 11, 31).toLocaleDateString(undefined, { month: "long", day: "numeric", year: "numeric" })],
  ])("labels %s as %s", (created, label) => {
    expect(noteDateLabel(created, now)).toBe(label);
  });
  it("counts calendar days across a daylight-saving change", () => {
    // New Zealand moves to UTC+13 on 27 September 2026 and back to UTC+12 on 5 April 2026.
    const zone = process.env.TZ;
    process.env.TZ = "Pacific/Auckland";
    try {
      expect(noteDateLabel(new Date(2026, 8, 27, 15).getTime(), new Date(2026, 8, 28, 10).getTime())).toBe("Yesterday");
      expect(noteDateLabel(new Date(2026, 8, 28, 1).getTime(), new Date(2026, 8, 28, 23).getTime())).toBe("Today");
      expect(noteDateLabel(new Date(2026, 3, 4, 15).getTime(), new Date(2026, 3, 5, 10).getTime())).toBe("Yesterday");
    } finally {
      if (zone === undefined) delete process.env.TZ;
      else process.env.TZ = zone;
    }
  });
  it("names the month in full and keeps the year off this year's dates", () => {
    const label = noteDateLabel(new Date(2026, 0, 3).getTime(), now);
    expect(label).toContain(new Date(2026, 0, 3).toLocaleDateString(undefined, { month: "long" }));
    expect(label).not.toContain("2026");
  });
});

it("follows the open note in the list by source and id, and keeps the last copy once it is gone", () => {
  const open = fromLocalEntry({ id: 3, created: 0, title: "Old", content: "", template_name: null, decrypt_status: "decrypted" });
  const fresh = { ...open, title: "New" };
  const cloudTwin = { ...open, source: "cloud" as const, title: "Other store" };
  expect(currentOpenNote([cloudTwin, fresh], open)).toBe(fresh);
  expect(currentOpenNote([cloudTwin], open)).toBe(open);
  expect(currentOpenNote([fresh], null)).toBeNull();
});
