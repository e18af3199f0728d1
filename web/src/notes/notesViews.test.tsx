// @vitest-environment jsdom
// jsdom: the note view renders through DOMPurify, which does not work on happy-dom's DOM.
import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { CommandError } from "../bridge/commandError";
import { buttonIn, labelled, pressKey, settle, typeInto } from "../testing/dom";
import { mountPerTest } from "../testing/mount";

const invoke = vi.fn(async (_cmd: string, _args?: unknown): Promise<unknown> => null);
vi.mock("../bridge/invoke", () => ({ invoke: (...a: [string, unknown]) => invoke(...a) }));

import { MemoryDocumentStore } from "../identity/documentStore";
import { installIdentity } from "../identity/identity";
import { FakeAuth, FakeUser } from "../testing/fakeAuth";
import type { NoteListItem } from "./noteItems";
import { MyNotesPage, NotesBanner, RecentNotes } from "./NotesList";
import { NoteView } from "./NoteView";
import type { NotesSource } from "./useNotesSource";

const page = mountPerTest();
const button = (name: string) => buttonIn(page.host, name);
const today = new Date();
const at = (daysAgo: number, hour = 9) => new Date(today.getFullYear(), today.getMonth(), today.getDate() - daysAgo, hour).getTime();

const note = (id: string, over: Partial<NoteListItem> = {}): NoteListItem => ({
  id, source: "local", title: `Note ${id}`, content: "", transcript: "", created: at(0), locked: false, failed: false, ...over,
});

const source = (notes: NoteListItem[], over: Partial<NotesSource> = {}): NotesSource => ({
  notes, loading: false, locked: false, error: null, hasMore: false,
  loadMore: vi.fn(), refresh: vi.fn(), retryCloud: vi.fn(), ...over,
});

const actions = () => ({ onOpen: vi.fn(), onUnlock: vi.fn(), onMessage: vi.fn() });

beforeEach(() => {
  invoke.mockReset();
  invoke.mockResolvedValue(null);
  const auth = new FakeAuth();
  auth.currentUser = new FakeUser("u1");
  installIdentity({ auth, db: new MemoryDocumentStore() });
});

describe("the notes list", () => {
  it("groups rows by day and follows the click rules", () => {
    const a = actions();
    const notes = [
      note("1", { content: "# Plan\n\n**Rest** and fluids" }),
      note("2", { created: at(1), locked: true, title: "Locked note" }),
      note("3", { created: at(1, 8), failed: true, title: "Locked note", source: "cloud" }),
      note("4", { created: at(9), title: "" }),
    ];
    act(() => page.root.render(<MyNotesPage source={source(notes)} privacyMode={false} query="" onQueryChange={vi.fn()}
      filter="all" onFilterChange={vi.fn()} {...a} />));
    const headings = [...page.host.querySelectorAll(".note-rows__day h3")].map((h) => h.textContent);
    expect(headings.slice(0, 2)).toEqual(["Today", "Yesterday"]);
    expect(headings).toHaveLength(3);
    const rows = [...page.host.querySelectorAll<HTMLButtonElement>("button.note-row")];
    expect(rows.map((r) => r.querySelector(".note-row__subtitle")!.textContent)).toEqual([
      "Plan Rest and fluids", "Unlock to read", "Unable to read note", "Open note",
    ]);
    expect(rows[3].querySelector(".note-row__title")!.textContent).toBe("Untitled note");
    expect(rows.map((r) => r.querySelector(".note-row__source")!.getAttribute("title"))).toEqual([
      "On this device", "On this device", "Synced", "On this device",
    ]);
    act(() => rows[0].click());
    act(() => rows[1].click());
    act(() => rows[2].click());
    expect(a.onOpen).toHaveBeenCalledWith(notes[0]);
    expect(a.onUnlock).toHaveBeenCalledTimes(1);
    expect(a.onMessage).toHaveBeenCalledWith("This note couldn’t be decrypted. Try reopening it after signing in again.");
  });

  it("hides Synced in privacy mode, offers older notes and the unlock nudge, and says when nothing matches", () => {
    const a = actions();
    const onQueryChange = vi.fn();
    const s = source([note("1")], { hasMore: true, locked: true });
    act(() => page.root.render(<MyNotesPage source={s} privacyMode query="" onQueryChange={onQueryChange}
      filter="all" onFilterChange={vi.fn()} {...a} />));
    expect([...page.host.querySelectorAll(".notes-filter__option")].map((b) => b.textContent)).toEqual(["All notes", "On this device"]);
    act(() => button("Load older notes")!.click());
    expect(s.loadMore).toHaveBeenCalled();
    act(() => button("Unlock your local notes")!.click());
    expect(a.onUnlock).toHaveBeenCalled();

    act(() => page.root.render(<MyNotesPage source={s} privacyMode={false} query="zebra" onQueryChange={onQueryChange}
      filter="all" onFilterChange={vi.fn()} {...a} />));
    expect(page.text()).toContain("No matching notes");
    expect(page.text()).toContain("Try a different title or a few words from your note.");
    // The note searched for may be older than the page loaded.
    act(() => button("Load older notes")!.click());
    expect(s.loadMore).toHaveBeenCalledTimes(2);
    act(() => buttonIn(page.host.querySelector(".notes-empty")!, "Clear search")!.click());
    expect(onQueryChange).toHaveBeenCalledWith("");
    expect(button("Clear search")).toBeDefined();
  });

  it("draws only the rows near the screen of a long list, and asks for more as the end comes near", async () => {
    vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => setTimeout(() => cb(0), 0));
    const many = Array.from({ length: 3000 }, (_, i) => note(String(i), { created: at(0, 12) - i * 1000 }));
    const want = vi.fn();
    const scroller = document.createElement("div");
    scroller.style.overflowY = "auto";
    page.host.appendChild(scroller);
    const root = (await import("react-dom/client")).createRoot(scroller);
    act(() => root.render(<MyNotesPage source={source(many, { want, unloaded: 500 })} privacyMode={false} query=""
      onQueryChange={vi.fn()} filter="all" onFilterChange={vi.fn()} {...actions()} />));
    const titles = () => [...scroller.querySelectorAll(".note-row__title")].map((t) => t.textContent);
    const list = scroller.querySelector<HTMLElement>(".note-rows--windowed")!;
    expect(titles().length).toBeLessThan(40);
    expect(titles()[0]).toBe("Note 0");
    // Every row keeps its room, and so do the notes not loaded yet.
    expect(list.style.height).toBe(`${36 + 3000 * 62 + 500 * 62}px`);
    expect(want).not.toHaveBeenCalled();  // far from the end of what is loaded

    // Scrolled to about the 2000th note: its neighbours are drawn, the first ones are gone.
    Object.defineProperty(scroller, "clientHeight", { value: 800 });
    list.getBoundingClientRect = () => ({ top: -(36 + 2000 * 62) }) as DOMRect;
    await act(async () => {
      scroller.dispatchEvent(new Event("scroll"));
      await new Promise((r) => setTimeout(r, 5));
    });
    expect(titles()).toContain("Note 2000");
    expect(titles()).not.toContain("Note 0");
    expect(titles().length).toBeLessThan(40);
    expect(want).not.toHaveBeenCalled();
    list.getBoundingClientRect = () => ({ top: -(36 + 2990 * 62) }) as DOMRect;
    await act(async () => {
      scroller.dispatchEvent(new Event("scroll"));
      await new Promise((r) => setTimeout(r, 5));
    });
    expect(titles()).toContain("Note 2999");
    expect(Math.max(...want.mock.calls.map((c) => c[0] as number))).toBeGreaterThan(3000);
    act(() => root.unmount());
    vi.unstubAllGlobals();
  });

  it("shows Home's six newest, the gathering spinner and the first-use text", () => {
    const a = actions();
    const many = Array.from({ length: 8 }, (_, i) => note(String(i), { created: at(0, i) }));
    const onViewAll = vi.fn();
    act(() => page.root.render(<RecentNotes source={source(many)} onViewAll={onViewAll} {...a} />));
    expect([...page.host.querySelectorAll(".note-row__title")].map((t) => t.textContent)).toEqual(
      ["7", "6", "5", "4", "3", "2"].map((i) => `Note ${i}`),
    );
    act(() => button("View all →")!.click());
    expect(onViewAll).toHaveBeenCalled();
    act(() => page.root.render(<RecentNotes source={source([], { loading: true })} onViewAll={onViewAll} {...a} />));
    expect(page.text()).toContain("Gathering your notes…");
    act(() => page.root.render(<RecentNotes source={source([])} onViewAll={onViewAll} {...a} />));
    expect(page.text()).toContain("A little less typing starts here.");
    expect(page.text()).toContain("Record a conversation. We’ll turn it into a note you can make your own.");
  });

  it("offers Try again on a notes failure, restarting the cloud notes and reloading", () => {
    const s = source([], { error: "Couldn’t load local notes." });
    act(() => page.root.render(<NotesBanner source={s} />));
    act(() => button("Try again")!.click());
    expect(s.retryCloud).toHaveBeenCalled();
    expect(s.refresh).toHaveBeenCalled();
  });
});

describe("NoteView", () => {
  const render = (n: NoteListItem, props: Partial<Parameters<typeof NoteView>[0]> = {}) =>
    act(() => page.root.render(<NoteView note={n} userId="u1" privacyMode={false} onBack={vi.fn()} onSaved={vi.fn()} {...props} />));

  it("shows the note as Markdown, copies it, and says Copied for two seconds", async () => {
    vi.useFakeTimers();
    render(note("5", { content: "# Plan\n\nRest and fluids" }));
    expect(page.host.querySelector(".note-view__body h1")?.textContent).toBe("Plan");
    expect(page.text()).toContain("On this device");
    await act(async () => button("Copy note")!.click());
    expect(invoke).toHaveBeenCalledWith("copy_markdown_formatted", { markdown: "# Plan\n\nRest and fluids" });
    expect(button("Copied")).toBeDefined();
    act(() => vi.advanceTimersByTime(1999));
    expect(button("Copied")).toBeDefined();
    act(() => vi.advanceTimersByTime(1));
    expect(button("Copy note")).toBeDefined();
    invoke.mockRejectedValueOnce(new CommandError("copy_markdown_formatted", "Rate limit exceeded"));
    await act(async () => button("Copy note")!.click());
    expect(page.host.querySelector('[role="alert"]')?.textContent).toBe("Couldn’t copy this note. Please try again.");
    vi.useRealTimers();
  });

  it("opens Smart Push on the shown note, with the rich-text flag, outside privacy mode only", async () => {
    const fields = [
      { id: "cv_field_0", label: "Plan", role: "AXTextArea", currentValue: "", writable: true, isMultiline: true },
    ];
    invoke.mockImplementation(async (cmd: string) =>
      cmd === "capture_emr_snapshot"
        ? { snapshotId: "s", appName: "Chart App", windowTitle: "Chart App", pid: 3, visibleText: "", fields, capturedAtMs: 1 }
        : cmd === "push_emr_fields"
          ? { filledCount: 1, failedCount: 0, abortedReason: null, results: [] }
          : null,
    );
    render(note("9", { title: "Visit", content: "Plan: rest" }), { privacyMode: true });
    expect(button("Smart Push")).toBeUndefined();
    render(note("9", { title: "Visit", content: "Plan: rest" }), { richText: false });
    act(() => button("Smart Push")!.click());
    await settle();
    expect(page.host.querySelector('[role="dialog"]')?.getAttribute("aria-label")).toBe("Smart Push to EMR");
    await act(async () => button("Push 1 field")!.click());
    expect(invoke).toHaveBeenCalledWith("push_emr_fields", {
      snapshotId: "s", expectedWindowTitle: "Chart App",
      fills: [{ fieldId: "cv_field_0", value: "Plan: rest", richText: false, replaceExisting: true }],
    });
    act(() => button("Done")!.click());
    expect(page.host.querySelector('[role="dialog"]')).toBeNull();
  });

  it("switches between note and transcript only when they differ", () => {
    render(note("c", { source: "cloud", content: "Summary", transcript: "Spoken words", pending: true }));
    expect(page.text()).toContain("Syncing");
    act(() => button("Transcript")!.click());
    expect(page.host.querySelector(".note-view__body")?.textContent?.trim()).toBe("Spoken words");
    render(note("d", { source: "cloud", content: "Same", transcript: "Same" }));
    expect(button("Transcript")).toBeUndefined();
  });

  it("edits and saves a local note; a refusal keeps the drafts and is not shown as it is", async () => {
    const onSaved = vi.fn();
    const onUnsavedChange = vi.fn();
    render(note("42", { title: "Clinic letter", content: "# Plan" }), { onSaved, onUnsavedChange });
    act(() => button("Edit note")!.click());
    const editor = labelled<HTMLTextAreaElement>(page.host, "Note content")!;
    expect(document.activeElement).toBe(editor);
    expect(page.text()).toContain("Edit your note. Markdown headings and lists are supported.");
    typeInto(editor, "# Plan\n\nRest at home");
    typeInto(labelled(page.host, "Note title")!, "   ");
    expect(onUnsavedChange).toHaveBeenLastCalledWith(true);
    pressKey(editor, "Escape");
    expect(labelled(page.host, "Note content")).toBe(editor);

    invoke.mockRejectedValueOnce(new CommandError("update_local_scribe", "Unlock this note before editing it"));
    await act(async () => button("Save changes")!.click());
    expect(page.host.querySelector('[role="alert"]')?.textContent).toBe("Couldn’t save. Your changes are still here.");
    expect(editor.value).toBe("# Plan\n\nRest at home");

    await act(async () => button("Save changes")!.click());
    expect(invoke).toHaveBeenLastCalledWith("update_local_scribe", { id: 42, title: "Untitled note", content: "# Plan\n\nRest at home", expectedUserId: "u1" });
    expect(onSaved).toHaveBeenCalledTimes(1);
    expect(page.host.querySelector(".note-view__title")?.textContent).toBe("Untitled note");
    expect(page.host.querySelector(".note-view__body p")?.textContent).toBe("Rest at home");
    expect(onUnsavedChange).toHaveBeenLastCalledWith(false);
  });

  it("asks before a reload while edits are unsaved", () => {
    render(note("1", { content: "Text" }));
    const unload = () => {
      const e = new Event("beforeunload", { cancelable: true });
      window.dispatchEvent(e);
      return e.defaultPrevented;
    };
    expect(unload()).toBe(false);
    act(() => button("Edit note")!.click());
    expect(unload()).toBe(false);
    typeInto(labelled<HTMLTextAreaElement>(page.host, "Note content")!, "Changed");
    expect(unload()).toBe(true);
    act(() => button("Cancel")!.click());
    expect(unload()).toBe(false);
    expect(button("My notes")!.disabled).toBe(false);
  });

  it("shows a note too long to format as its plain text under one line that says so, a page at a time", () => {
    const content = `# Plan\n\n${"_a*".repeat(40_000)}`;
    render(note("1", { content }));
    expect(page.text()).toContain("This note is too long to format, so it is shown as plain text.");
    const drawn = () => [...page.host.querySelectorAll(".note-plain")].map((p) => p.textContent).join("");
    expect(drawn()).toBe(content.slice(0, 100_000));
    expect(page.host.querySelector(".note-view__body h1")).toBeNull();
    act(() => button("Show more of this note")!.click());
    expect(drawn()).toBe(content);
    expect(button("Show more of this note")).toBeUndefined();
  });

  it("opens links in the system browser and never follows them in the window", async () => {
    render(note("1", { content: "See [guidance](https://example.org/g) and <a href=\"javascript:alert(1)\">this</a>" }));
    const links = [...page.host.querySelectorAll("a")];
    const click = (a: Element) => {
      const e = new MouseEvent("click", { bubbles: true, cancelable: true });
      act(() => a.dispatchEvent(e));
      return e.defaultPrevented;
    };
    expect(click(links[0])).toBe(true);
    expect(click(links[1])).toBe(true);
    await settle();
    expect(invoke.mock.calls.filter((c) => c[0] === "plugin:opener|open_url")).toEqual([["plugin:opener|open_url", { url: "https://example.org/g" }]]);
  });
});
