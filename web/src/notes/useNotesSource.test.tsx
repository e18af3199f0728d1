// @vitest-environment happy-dom
import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { mountPerTest } from "../testing/mount";
import { settle } from "../testing/dom";

let status = { is_set: false, is_unlocked: false };
let entries: unknown[] = [];
const invoke = vi.fn(async (cmd: string, _args?: unknown): Promise<unknown> => {
  if (cmd === "get_offline_password_status") return status;
  if (cmd === "get_local_scribes") return entries;
  return null;
});
vi.mock("../bridge/invoke", () => ({ invoke: (...a: [string, unknown]) => invoke(...a) }));
const handlers = new Map<string, (e: { payload: unknown }) => void>();
vi.mock("../bridge/events", () => ({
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
const localCalls = () => invoke.mock.calls.filter((c) => c[0] === "get_local_scribes").length;
const entry = (id: number, title: string) => ({ id, created: 100 + id, title, content: "", template_name: null, decrypt_status: "decrypted" });
const context = (userId: string) => ({ userId, userGeneration: 1, recordingGeneration: 1, operationId: "op" });

beforeEach(() => {
  status = { is_set: false, is_unlocked: false };
  entries = [entry(1, "Local")];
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
    expect(invoke).toHaveBeenCalledWith("get_local_scribes", { expectedUserId: "u1" });

    const before = localCalls();
    act(() => handlers.get("recording-recovery-saved")!({ payload: { context: context("u2") } }));
    act(() => handlers.get("recording-recovery-saved")!({ payload: { context: { ...context("u1"), operationId: "" } } }));
    await settle();
    expect(localCalls()).toBe(before);
    entries = [entry(2, "Recovered"), entry(1, "Local")];
    act(() => handlers.get("recording-recovery-saved")!({ payload: { operationContext: context("u1"), id: 2 } }));
    await settle();
    expect(seen.notes.map((n) => n.title)).toEqual(["Cloud", "Recovered", "Local"]);
    act(() => window.dispatchEvent(new Event("focus")));
    await settle();
    expect(localCalls()).toBe(before + 2);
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
