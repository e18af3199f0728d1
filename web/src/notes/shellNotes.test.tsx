// @vitest-environment jsdom
// The notes as the real workspace shell hosts them (jsdom: the note view renders through DOMPurify).
import { act } from "react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { settle, typeInto } from "../testing/dom";
import { mountPerTest } from "../testing/mount";

import { localNotesBackend } from "../testing/localNotes";

const local = localNotesBackend();
let answers: Record<string, unknown> = {};
const invoke = vi.fn(async (cmd: string, _args?: unknown): Promise<unknown> => {
  const paged = local.answer(cmd, _args);
  if (paged) return paged;
  if (answers[cmd] instanceof Error) throw answers[cmd];
  return answers[cmd] ?? null;
});
vi.mock("../bridge/invoke", () => ({ invoke: (...a: [string, unknown]) => invoke(...a) }));
vi.mock("../events/socket", () => ({
  listen: async () => () => undefined,
  listenGuarded: () => undefined,
}));

import { MemoryDocumentStore } from "../identity/documentStore";
import { db, installIdentity } from "../identity/identity";
import { sealRecord } from "../noteformat/noteEncryption";
import { WorkspaceShell } from "../shell/WorkspaceShell";
import { resetAuthStoreForTests, useAuthStore } from "../stores/authStore";
import { resetReadinessForTests } from "../stores/readinessStore";
import { useScribesStore } from "../stores/scribesStore";
import { useSettingsStore } from "../stores/settingsStore";
import { useWorkspaceRecordingStore } from "../stores/workspaceRecordingStore";
import { FakeAuth, FakeUser } from "../testing/fakeAuth";

const page = mountPerTest();
const sent = (cmd: string) => invoke.mock.calls.filter(([c]) => c === cmd).length;
const byText = (text: string) =>
  [...page.host.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent?.trim() === text);
const title = () => page.host.querySelector(".workspace-topbar__title")?.textContent;
const entry = (id: number, title: string) => ({
  id, created: Math.floor(Date.now() / 1000), title, content: `# ${title}`, template_name: null, decrypt_status: "decrypted",
});

beforeEach(() => {
  invoke.mockClear();
  local.set([entry(1, "Clinic letter")]);
  answers = {
    get_offline_password_status: { is_set: false, is_unlocked: false },
    microphone_permission_status: "granted",
    is_system_audio_available: true,
    is_accessibility_trusted: true,
    get_available_models: [],
    get_current_model: "",
    get_build_identity: { version: "0.6.1", buildId: "b", executable: null, resumeSetup: false },
  };
  localStorage.clear();
  localStorage.setItem("corvale-setup-seen", "true");
  resetReadinessForTests();
  resetAuthStoreForTests();
  const auth = new FakeAuth();
  auth.currentUser = new FakeUser("u1");
  installIdentity({ auth, db: new MemoryDocumentStore() });
  useAuthStore.setState({ isLoading: false, user: new FakeUser("u1", "u1@clinic.test", "Uma") });
  useSettingsStore.setState({ settings: { privacy_mode_enabled: false }, isLoading: false, refreshSettings: async () => undefined });
  useScribesStore.getState().clear();
});
afterEach(() => vi.unstubAllGlobals());

it("lists the recent notes on Home, opens one in My notes and guards its unsaved edits", async () => {
  const confirm = vi.fn(() => false);
  vi.stubGlobal("confirm", confirm);
  act(() => page.root.render(<WorkspaceShell />));
  await settle();
  expect(page.host.querySelector("#recent-notes-heading")?.textContent).toBe("Recent notes");
  act(() => byText("View all →")!.click());
  expect(title()).toBe("My notes");
  expect(page.host.querySelector("#workspace-notes-search")).not.toBeNull();

  act(() => page.host.querySelector<HTMLButtonElement>("button.note-row")!.click());
  await settle();
  expect(page.host.querySelector(".note-view__body h1")?.textContent).toBe("Clinic letter");
  act(() => page.host.querySelector<HTMLButtonElement>("[aria-label='Edit note']")!.click());
  const editor = page.host.querySelector<HTMLTextAreaElement>("textarea[aria-label='Note content']")!;
  act(() => typeInto(editor, "# Plan"));
  await settle();
  // The shell holds the unsaved flag: leaving asks, and a refusal keeps the editor.
  act(() => byText("Home")!.click());
  expect(confirm).toHaveBeenCalledWith("Discard your unsaved edits?");
  expect(page.host.querySelector("textarea[aria-label='Note content']")).not.toBeNull();
});

it("reloads the local notes when a Home recording's note is saved", async () => {
  act(() => page.root.render(<WorkspaceShell />));
  await settle();
  const loads = sent("get_local_scribes_page");
  local.set([entry(2, "Ward round"), entry(1, "Clinic letter")]);
  act(() => useWorkspaceRecordingStore.setState({ revision: useWorkspaceRecordingStore.getState().revision + 1 }));
  await settle();
  expect(sent("get_local_scribes_page")).toBe(loads + 1);
  expect(page.host.querySelector(".recent-notes")?.textContent).toContain("Ward round");
});

it("shows a local load failure in the shell's banner and Try again reloads", async () => {
  answers.get_offline_password_status = new Error("boom");
  act(() => page.root.render(<WorkspaceShell />));
  await settle();
  const banner = [...page.host.querySelectorAll(".workspace-banner--error")].find((b) => b.textContent?.includes("Couldn’t load local notes."));
  expect(banner).toBeDefined();
  const before = sent("get_offline_password_status");
  act(() => byText("Try again")!.click());
  await settle();
  expect(sent("get_offline_password_status")).toBe(before + 1);
});

it("refuses to save over another device's change that arrived while the note was being edited", async () => {
  const now = new Date().toISOString();
  const path = "users/u1/conversations/c1";
  const record = (updated: string, text: string) => ({
    id: "c1", name: "Knee review", created: now, updated, type: "data",
    messages: [{ role: "assistant", content: text, created: now, streaming: false, completed: true }],
  });
  answers.get_settings = { privacy_mode_enabled: false };
  await db.set(path, sealRecord(record(now, "Old plan"), "u1"));
  act(() => page.root.render(<WorkspaceShell />));
  await settle();
  act(() => byText("View all →")!.click());
  await settle();
  const row = [...page.host.querySelectorAll<HTMLButtonElement>("button.note-row")].find((b) => b.textContent?.includes("Knee review"))!;
  act(() => row.click());
  await settle();
  act(() => page.host.querySelector<HTMLButtonElement>("[aria-label='Edit note']")!.click());
  const editor = page.host.querySelector<HTMLTextAreaElement>("textarea[aria-label='Note content']")!;
  act(() => typeInto(editor, "An edit that must not land"));

  const theirs = sealRecord(record(new Date(Date.now() + 60_000).toISOString(), "The other device's plan"), "u1");
  await act(async () => db.set(path, theirs));
  await settle();
  act(() => byText("Save changes")!.click());
  await settle();
  expect(page.host.querySelector(".note-view__error")?.textContent).toBe("This note changed on another device. Reopen it before editing.");
  expect((await db.get(path)).data).toEqual(theirs);
  expect(page.host.querySelector<HTMLTextAreaElement>("textarea[aria-label='Note content']")?.value).toBe("An edit that must not land");
});

it("lists on Home the newest of what My notes shows, under the same source filter", async () => {
  act(() => page.root.render(<WorkspaceShell />));
  await settle();
  expect(page.host.querySelector(".recent-notes")?.textContent).toContain("Clinic letter");
  act(() => byText("View all →")!.click());
  act(() => byText("Synced")!.click());
  act(() => byText("Home")!.click());
  expect(page.host.querySelector(".recent-notes")?.textContent).not.toContain("Clinic letter");
  expect(page.host.querySelector(".recent-notes")?.textContent).toContain("A little less typing starts here.");
});
