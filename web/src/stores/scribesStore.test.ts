import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MemoryDocumentStore } from "../identity/documentStore";
import { installIdentity } from "../identity/identity";
import { FakeAuth, FakeUser } from "../testing/fakeAuth";
import type { ConversationItem } from "../noteformat/conversations";
import { useScribesStore } from "./scribesStore";

let docs: MemoryDocumentStore;
const flush = () => new Promise((r) => setTimeout(r, 0));
const queries = () => docs.calls.filter((c) => c.op === "query").map((c) => c.data as { limit: number; collection: string });

function seed(user: string, n: number) {
  for (let i = 0; i < n; i++)
    docs.put(`users/${user}/conversations/n${i}`, { id: `n${i}`, name: `Note ${i}`, created: new Date(2026, 0, 1, 0, i).toISOString() });
}

beforeEach(() => {
  docs = new MemoryDocumentStore();
  const auth = new FakeAuth();
  auth.currentUser = new FakeUser("u1");
  installIdentity({ auth, db: docs });
  useScribesStore.getState().clear();
});
afterEach(() => {
  useScribesStore.getState().clear();
  vi.useRealTimers();
});

describe("ScribesStore", () => {
  it("lists newest first; a full page sets hasMore and loadMore asks for 60 more", async () => {
    seed("u1", 61);
    const store = useScribesStore.getState();
    store.subscribe("u1");
    expect(useScribesStore.getState().isLoading).toBe(true);
    await flush();
    let s = useScribesStore.getState();
    expect(s.scribes).toHaveLength(60);
    expect(s.scribes[0].name).toBe("Note 60");
    expect(s).toMatchObject({ hasMore: true, isLoading: false, error: null });
    s.loadMore();
    await flush();
    s = useScribesStore.getState();
    expect(queries().map((q) => q.limit)).toEqual([60, 120]);
    expect(s.scribes).toHaveLength(61);
    expect(s.hasMore).toBe(false);
    expect(docs.openQueries).toBe(1);
  });

  it("retries after 2, 5 and 10 seconds, not after a fourth failure, and a snapshot resets the count", async () => {
    vi.useFakeTimers();
    const fail = (text = "permission denied") => docs.failQueries("users/u1/conversations", new Error(text));
    useScribesStore.getState().subscribe("u1");
    for (const [delay, text, shown] of [
      [2000, "", "Failed to load scribes"],
      [5000, "permission denied", "permission denied"],
      [10000, "permission denied", "permission denied"],
    ] as const) {
      const before = queries().length;
      fail(text);
      expect(useScribesStore.getState()).toMatchObject({ error: shown, isLoading: false });
      vi.advanceTimersByTime(delay - 1);
      expect(queries().length).toBe(before);
      vi.advanceTimersByTime(1);
      expect(queries().length).toBe(before + 1);
    }
    fail();
    vi.advanceTimersByTime(60_000);
    expect(queries()).toHaveLength(4);
    expect(useScribesStore.getState()._reconnectAttempts).toBe(4);

    // Something subscribes again (focus, "Try again"); its snapshot resets the count.
    useScribesStore.getState().ensureSubscribed("u1");
    await vi.advanceTimersByTimeAsync(0);
    expect(useScribesStore.getState()).toMatchObject({ error: null, _reconnectAttempts: 0 });
    fail();
    expect(useScribesStore.getState()._reconnectTimer).not.toBeNull();
  });

  it("fails a query that cannot be set up with the platform's text, else its own", () => {
    docs.failNext = new Error("");
    useScribesStore.getState().subscribe("u1");
    expect(useScribesStore.getState()).toMatchObject({ error: "Failed to subscribe to scribes", isLoading: false });
  });

  it("belongs to one user: a switch empties the list, and the old query's snapshots change nothing", async () => {
    seed("u1", 2);
    seed("u2", 1);
    useScribesStore.getState().subscribe("u1");
    await flush();
    useScribesStore.getState().subscribe("u2");
    expect(useScribesStore.getState().scribes).toEqual([]);
    docs.put("users/u1/conversations/late", { id: "late", created: "2027-01-01" });
    await flush();
    expect(useScribesStore.getState().scribes.map((s) => s.id)).toEqual(["n0"]);
    expect(docs.openQueries).toBe(1);
  });

  it("upserts an optimistic note at the front for its owner only", async () => {
    seed("u1", 2);
    useScribesStore.getState().subscribe("u1");
    await flush();
    const item = { id: "n0", name: "Fresh", created: null, updated: null, archived: false } as ConversationItem;
    const before = useScribesStore.getState().scribes;
    useScribesStore.getState().upsertOptimistic("u2", item);
    expect(useScribesStore.getState().scribes).toBe(before);
    useScribesStore.getState().upsertOptimistic("u1", item);
    expect(useScribesStore.getState().scribes.map((s) => [s.id, s.name])).toEqual([
      ["n0", "Fresh"],
      ["n1", "Note 1"],
    ]);
  });

  it("clear stops the query and drops the list; a late snapshot stays out", async () => {
    seed("u1", 1);
    useScribesStore.getState().subscribe("u1");
    useScribesStore.getState().clear();
    await flush();
    expect(useScribesStore.getState()).toMatchObject({ scribes: [], _ownerId: null, pageSize: 60, hasMore: false });
    expect(docs.openQueries).toBe(0);
  });
});
