// @vitest-environment jsdom
// jsdom: the note view renders through DOMPurify, which does not work on happy-dom's DOM.
import { act } from "react";
import { beforeEach, expect, it, vi } from "vitest";
import { settle } from "../testing/dom";
import { mountPerTest } from "../testing/mount";

import { localNotesBackend } from "../testing/localNotes";

const local = localNotesBackend();
const invoke = vi.fn(async (cmd: string, _args?: unknown): Promise<unknown> => {
  if (cmd === "get_offline_password_status") return { is_set: false, is_unlocked: false };
  const paged = local.answer(cmd, _args);
  if (paged) return paged;
  return null;
});
vi.mock("../bridge/invoke", () => ({ invoke: (...a: [string, unknown]) => invoke(...a) }));
vi.mock("../events/socket", () => ({ listen: async () => () => undefined }));

import { MemoryDocumentStore } from "../identity/documentStore";
import { installIdentity } from "../identity/identity";
import { useScribesStore } from "../stores/scribesStore";
import { FakeAuth, FakeUser } from "../testing/fakeAuth";
import { NotesSection, useNotesError, WorkspaceNoteView, } from "./workspaceParts";
import type { WorkspaceControls } from "../lib/workspace";

const page = mountPerTest();
const entry = (id: number, title: string) => ({ id, created: Math.floor(Date.now() / 1000), title, content: `# ${title}`, template_name: null, decrypt_status: "decrypted" });

beforeEach(() => {
  local.set([entry(1, "Clinic letter")]);
  const auth = new FakeAuth();
  auth.currentUser = new FakeUser("u1");
  installIdentity({ auth, db: new MemoryDocumentStore() });
  useScribesStore.getState().clear();
});

function Shell({ shell, open }: { shell: WorkspaceControls; open: { id: string; source: "local" } | null }) {
  useNotesError(shell.uid);
  return open ? (
    <WorkspaceNoteView shell={shell} note={open} onBack={() => undefined} onUnsavedEditsChange={() => undefined} />
  ) : (
    <NotesSection shell={shell} searchText="" onSearchTextChange={() => undefined} sourceFilter="all" onSourceFilterChange={() => undefined} />
  );
}

it("shares the shell's one notes source with the section and the open note, which follows the list and keeps its last copy", async () => {
  const shell: WorkspaceControls = { uid: "u1", openSetup: vi.fn(), openUnlock: vi.fn(), setPageMessage: vi.fn(), clearPageMessage: vi.fn(), openNote: vi.fn(), openShortcutSettings: vi.fn() };
  act(() => page.root.render(<Shell shell={shell} open={null} />));
  await settle();
  const row = page.host.querySelector<HTMLButtonElement>("button.note-row")!;
  expect(row.textContent).toContain("Clinic letter");
  expect(page.host.querySelector("#workspace-notes-search")).not.toBeNull();
  act(() => row.click());
  expect(shell.openNote).toHaveBeenCalledWith(expect.objectContaining({ id: "1", source: "local", title: "Clinic letter" }));

  act(() => page.root.render(<Shell shell={shell} open={{ id: "1", source: "local" }} />));
  await settle();
  expect(page.host.querySelector(".note-view__title")?.textContent).toBe("Clinic letter");
  local.set([{ ...entry(1, "Renamed elsewhere") }]);
  act(() => window.dispatchEvent(new Event("focus")));
  await settle();
  expect(page.host.querySelector(".note-view__title")?.textContent).toBe("Renamed elsewhere");
  expect(page.host.querySelector(".note-view__body h1")?.textContent).toBe("Renamed elsewhere");
  // Gone from the list: the copy last listed stays, not the one first opened.
  local.set([]);
  act(() => window.dispatchEvent(new Event("focus")));
  await settle();
  expect(page.host.querySelector(".note-view__title")?.textContent).toBe("Renamed elsewhere");
});
