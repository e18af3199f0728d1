import { describe, expect, it, vi } from "vitest";
import type { WorkspaceNote } from "../lib/workspace";
import { accountName, avatarLetter, createShellStore, DISCARD_EDITS_PROMPT, SIDEBAR_COLLAPSED_KEY, shellTitle } from "./shellStore";

function memoryStorage(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
    removeItem: (k: string) => void data.delete(k),
  };
}

const note: WorkspaceNote = { id: "n1", source: "local" };

function shell(options: { confirm?: boolean; stored?: Record<string, string> } = {}) {
  const confirm = vi.fn(() => options.confirm ?? true);
  const storage = memoryStorage(options.stored);
  const onSetupClosed = vi.fn();
  const store = createShellStore({ confirm, storage, onSetupClosed });
  return { store, s: () => store.getState(), confirm, storage, onSetupClosed };
}

/** A shell on My notes with a note open whose editor holds changes. */
function editing(confirm: boolean) {
  const t = shell({ confirm });
  t.s().changeSection("notes");
  t.s().setNotesSearch("chest");
  t.s().showNote(note);
  t.s().setUnsavedEdits(true);
  return t;
}

describe("the sidebar's stored state", () => {
  it.each([
    ["true", true],
    ["1", false],
    ["TRUE", false],
    ["false", false],
  ])("%s collapses it: %s", (stored, collapsed) => {
    expect(shell({ stored: { [SIDEBAR_COLLAPSED_KEY]: stored } }).s().sidebarCollapsed).toBe(collapsed);
  });

  it("is written both ways", () => {
    const t = shell();
    t.s().setSidebarCollapsed(true);
    expect(t.storage.data.get(SIDEBAR_COLLAPSED_KEY)).toBe("true");
    t.s().setSidebarCollapsed(false);
    expect(t.storage.data.get(SIDEBAR_COLLAPSED_KEY)).toBe("false");
  });
});

describe("navigate-to-section", () => {
  it.each([
    ["setup", { section: "notes", setupOpen: true }],
    ["home", { section: "home", setupOpen: false }],
    ["help", { section: "help" }],
    ["notes", { section: "notes" }],
    ["privacy", { section: "settings", settingsTab: "privacy" }],
    ["general", { section: "settings", settingsTab: "recording" }],
    ["", { section: "settings", settingsTab: "recording" }],
  ])("%s", (target, expected) => {
    const t = editing(true);
    expect(t.s().navigateTo(target)).toBe(true);
    expect(t.confirm).toHaveBeenCalledWith(DISCARD_EDITS_PROMPT);
    expect(t.s()).toMatchObject({ ...expected, openNote: null, unsavedEdits: false });
  });
});

describe("the unsaved-edits guard", () => {
  it.each([
    ["a sidebar item", (t: ReturnType<typeof shell>) => t.s().changeSection("home")],
    ["search", (t: ReturnType<typeof shell>) => t.s().search()],
    ["the account button", (t: ReturnType<typeof shell>) => t.s().openAccount()],
    ["the tray's Settings", (t: ReturnType<typeof shell>) => t.s().navigateTo("general")],
  ])("refused on %s keeps the note and the section", (_name, move) => {
    const t = editing(false);
    expect(move(t)).toBe(false);
    expect(t.confirm).toHaveBeenCalledWith(DISCARD_EDITS_PROMPT);
    expect(t.s()).toMatchObject({ section: "notes", openNote: note, unsavedEdits: true, notesSearch: "chest" });
  });

  it("accepted, the move closes the note; a sidebar change also clears the search and the message", () => {
    const t = editing(true);
    t.s().setPageMessage("Saved");
    expect(t.s().openAccount()).toBe(true);
    expect(t.s()).toMatchObject({ section: "settings", settingsTab: "account", openNote: null, unsavedEdits: false });
    expect(t.s().notesSearch).toBe("chest");
    t.s().changeSection("notes");
    expect(t.s()).toMatchObject({ notesSearch: "", pageMessage: null });
  });

  it("asks nothing when the note holds no changes", () => {
    const t = shell();
    t.s().showNote(note);
    expect(t.s().search()).toBe(true);
    expect(t.confirm).not.toHaveBeenCalled();
    expect(t.s()).toMatchObject({ section: "notes", openNote: null });
  });
});

it("closing the setup records it as seen, drops the resume request and the message", () => {
  const t = shell({ stored: { "corvale-resume-permissions": "true" } });
  t.s().openSetup();
  t.s().setPageMessage("Getting recording ready.");
  t.s().closeSetup();
  expect(t.s()).toMatchObject({ setupOpen: false, pageMessage: null });
  expect([...t.storage.data]).toEqual([["corvale-setup-seen", "true"]]);
  expect(t.onSetupClosed).toHaveBeenCalledTimes(1);
});

it("the privacy switch closes the note and resets the filter", () => {
  const t = editing(false);
  t.s().setNotesFilter("local");
  t.s().privacyModeChanged();
  expect(t.s()).toMatchObject({ openNote: null, unsavedEdits: false, notesFilter: "all" });
});

it.each([
  [{ displayName: "Ada Lovelace", email: "ada@clinic.test" }, "Ada Lovelace"],
  [{ displayName: "  ", email: "grace@clinic.test" }, "grace"],
  [{ displayName: null, email: "@clinic.test" }, "My account"],
  [null, "My account"],
])("the account of %o reads %s", (user, name) => {
  expect(accountName(user)).toBe(name);
});

it.each([
  ["My account", "M"],
  ["élodie", "É"],
  ["𝒜da", "𝒜"],
])("the avatar of %s reads %s", (name, letter) => {
  expect(avatarLetter(name)).toBe(letter);
});

it.each([
  [{ section: "home", openNote: null }, "Home"],
  [{ section: "help", openNote: null }, "Help & shortcuts"],
  [{ section: "settings", openNote: null }, "Settings"],
  [{ section: "home", openNote: note }, "My notes"],
] as const)("the title of %o is %s", (state, title) => {
  expect(shellTitle(state)).toBe(title);
});
