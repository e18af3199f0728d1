// @vitest-environment happy-dom
import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { mountPerTest } from "../testing/mount";
import { settle } from "../testing/dom";

import { localNotesBackend } from "../testing/localNotes";

let status = { is_set: false, is_unlocked: false };
const local = localNotesBackend();
let gate: Promise<void> | null = null;
let firstGate: Promise<void> | null = null;
const invoke = vi.fn(async (cmd: string, args?: unknown): Promise<unknown> => {
  if (cmd === "get_offline_password_status") return status;
  const answer = local.answer(cmd, args);
  // A later page held back, to land after what the test does meanwhile.
  if (gate && (args as { cursor?: string | null })?.cursor) await gate;
  // A first page read now and answered later.
  if (firstGate && cmd === "get_local_scribes_page" && !(args as { cursor?: string | null })?.cursor) await firstGate;
  return answer ?? null;
});
vi.mock("../bridge/invoke", () => ({ invoke: (...a: [string, unknown]) => invoke(...a) }));
const handlers = new Map<string, (e: { payload: unknown }) => void>();
vi.mock("../events/socket", () => ({
  listen: async (event: string, handler: (e: { payload: unknown }) => void) => {
    handlers.set(event, handler);
    return () => handlers.delete(event);
  },
}));

import { MemoryDocumentStore } from "../identity/documentStore";
import { installIdentity } from "../identity/identity";
import { useScribesStore } from "../stores/scribesStore";
import { FakeAuth, FakeUser } from "../testing/fakeAuth";
import { useNotesSource, type NotesSource } from "./useNotesSource";

const page = mountPerTest();
let docs: MemoryDocumentStore;
let seen: NotesSource;
function Probe({ privacy }: { privacy: boolean }) {
  seen = useNotesSource("u1", privacy);
  return null;
}
const calls = (cmd: string) => invoke.mock.calls.filter((c) => c[0] === cmd);
const localCalls = () => calls("get_local_scribes_page").length;
const entry = (id: number, title: string) => ({ id, created: 100 + id, title, content: "", template_name: null, decrypt_status: "decrypted" });
const context = (userId: string) => ({ userId, userGeneration: 1, recordingGeneration: 1, operationId: "op" });

beforeEach(() => {
  status = { is_set: false, is_unlocked: false };
  local.set([entry(1, "Local")]);
  invoke.mockClear();
  docs = new MemoryDocumentStore();
  const auth = new FakeAuth();
  auth.currentUser = new FakeUser("u1");
  installIdentity({ auth, db: docs });
  useScribesStore.getState().clear();
  docs.put("users/u1/conversations/c1", { id: "c1", name: "Cloud", created: "2026-01-01T00:00:00Z" });
});

describe("useNotesSource", () => {
  it("lists cloud notes, then local ones, and reloads on a recovery saved for this user only", async () => {
    act(() => page.root.render(<Probe privacy={false} />));
    expect(seen.loading).toBe(true);
    await settle();
    expect(seen.notes.map((n) => [n.source, n.title])).toEqual([["cloud", "Cloud"], ["local", "Local"]]);
    expect(seen).toMatchObject({ loading: false, locked: false, error: null });
    expect(invoke).toHaveBeenCalledWith("get_local_scribes_page", { cursor: null, limit: 6, expectedUserId: "u1" });

    const before = localCalls();
    act(() => handlers.get("recording-recovery-saved")!({ payload: { context: context("u2") } }));
    act(() => handlers.get("recording-recovery-saved")!({ payload: { context: { ...context("u1"), operationId: "" } } }));
    await settle();
    expect(localCalls()).toBe(before);
    local.set([entry(2, "Recovered"), entry(1, "Local")]);
    act(() => handlers.get("recording-recovery-saved")!({ payload: { operationContext: context("u1"), id: 2 } }));
    await settle();
    expect(seen.notes.map((n) => n.title)).toEqual(["Cloud", "Recovered", "Local"]);
    // A focus asks what changed; with nothing changed it reads no page and draws nothing new.
    const shown = seen;
    act(() => window.dispatchEvent(new Event("focus")));
    await settle();
    expect(localCalls()).toBe(before + 1);
    expect(calls("get_local_scribes_changes").at(-1)?.[1]).toEqual({ since: "3", expectedUserId: "u1" });
    expect(seen).toBe(shown);
    local.set([entry(3, "Elsewhere"), entry(2, "Recovered"), entry(1, "Local")]);
    act(() => window.dispatchEvent(new Event("focus")));
    await settle();
    expect(localCalls()).toBe(before + 2);
    expect(seen.notes.map((n) => n.title)).toEqual(["Cloud", "Elsewhere", "Recovered", "Local"]);
  });

  it("loads Home's six first, more as a view wants them, and searches in the store, the newest query only", async () => {
    local.set(Array.from({ length: 120 }, (_, i) => entry(i + 1, i % 2 ? `Knee ${i + 1}` : `Chest ${i + 1}`)));
    act(() => page.root.render(<Probe privacy />));
    await settle();
    expect(seen.notes).toHaveLength(6);
    expect(seen.unloaded).toBe(114);
    act(() => seen.want!(70));
    await settle();
    expect(calls("get_local_scribes_page").at(-1)?.[1]).toEqual({ cursor: "215:115", limit: 64, expectedUserId: "u1" });
    expect(seen.notes).toHaveLength(70);
    expect(seen.notes.map((n) => n.id).slice(0, 3)).toEqual(["120", "119", "118"]);

    // Keys typed while a search runs: only the newest of them runs after it.
    act(() => {
      seen.search!("c");
      seen.search!("ch");
      seen.search!("che");
    });
    await settle();
    expect(calls("search_local_scribes").map((c) => (c[1] as { query: string }).query)).toEqual(["c", "che"]);
    expect(seen.query).toBe("che");
    expect(seen.notes.every((n) => n.title.startsWith("Chest"))).toBe(true);
    expect(seen.unloaded).toBe(60 - 6);
    act(() => seen.search!(""));
    await settle();
    expect(seen.query).toBe("");
    expect(seen.unloaded).toBe(114);

    // A page of the list still on its way when a search lands is not added to the search's notes.
    let open!: () => void;
    gate = new Promise((r) => (open = r));
    act(() => seen.search!("knee"));
    act(() => seen.want!(200));
    await settle();
    open();
    gate = null;
    await settle();
    expect(seen.query).toBe("knee");
    expect(seen.notes.length).toBeGreaterThan(0);
    expect(seen.notes.every((n) => n.title.startsWith("Knee"))).toBe(true);
    expect(seen.notes).toHaveLength(60);
  });

  it("a focus while a page read before its change is on its way still shows the change", async () => {
    let open!: () => void;
    firstGate = new Promise((r) => (open = r));
    act(() => page.root.render(<Probe privacy />));
    await settle();
    // The first page was read with one note; another is added before it lands, then the window is focused.
    local.set([entry(2, "Added"), entry(1, "Local")]);
    act(() => window.dispatchEvent(new Event("focus")));
    await settle();
    open();
    firstGate = null;
    await settle();
    expect(seen.notes.map((n) => n.title)).toEqual(["Added", "Local"]);
  });

  it("does not fetch locked notes, and says so", async () => {
    status = { is_set: true, is_unlocked: false };
    act(() => page.root.render(<Probe privacy={false} />));
    await settle();
    expect(localCalls()).toBe(0);
    expect(seen.locked).toBe(true);
    expect(seen.notes.map((n) => n.source)).toEqual(["cloud"]);
  });

  it("keeps to local notes in privacy mode, with the cloud store cleared", async () => {
    act(() => page.root.render(<Probe privacy={false} />));
    await settle();
    act(() => page.root.render(<Probe privacy />));
    await settle();
    expect(seen.notes.map((n) => n.source)).toEqual(["local"]);
    expect(seen.hasMore).toBe(false);
    expect(useScribesStore.getState()._ownerId).toBeNull();
    expect(docs.openQueries).toBe(0);
  });

  it("reports a failed local load, and a retry clears it", async () => {
    invoke.mockImplementationOnce(async () => {
      throw new Error("bridge down");
    });
    act(() => page.root.render(<Probe privacy={false} />));
    await settle();
    expect(seen.error).toBe("Couldn’t load local notes.");
    expect(seen.notes.map((n) => n.source)).toEqual(["cloud"]);
    act(() => seen.refresh());
    await settle();
    expect(seen.error).toBeNull();
    expect(seen.notes).toHaveLength(2);
  });
});
