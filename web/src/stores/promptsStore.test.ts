import { beforeEach, describe, expect, it } from "vitest";
import { MemoryDocumentStore } from "../identity/documentStore";
import { installIdentity } from "../identity/identity";
import { sealRecord } from "../noteformat/noteEncryption";
import { FakeAuth, FakeUser } from "../testing/fakeAuth";
import { clearPrompts, getAllTemplates, subscribePrompts, usePromptsStore } from "./promptsStore";

let docs: MemoryDocumentStore;
let auth: FakeAuth;
const flush = () => new Promise((r) => setTimeout(r, 0));
const names = (list: { name?: string }[]) => list.map((e) => e.name);

beforeEach(() => {
  docs = new MemoryDocumentStore();
  auth = new FakeAuth();
  installIdentity({ auth, db: docs });
  clearPrompts();
});

describe("PromptsStore", () => {
  it("lists the three sources with useCount order, the user's first in getAllTemplates", async () => {
    docs.put("defaultPrompts/d1", { name: "SOAP", useCount: 3 });
    docs.put("defaultPrompts/d2", { name: "Uncounted" });
    docs.put("defaultPrompts/d3", { name: "Popular", useCount: 10 });
    docs.put("users/other/prompts/p1", { name: "Shared", group: "public", itemType: "template" });
    docs.put("users/other/prompts/p2", { name: "Untyped", group: "public", itemType: null });
    docs.put("users/other/prompts/p3", { name: "A published note", group: "public", itemType: "note" });
    docs.put("users/u1/prompts/mine", sealRecord({ id: "own-id", name: "SOAP", content: "My SOAP" }, "u1"));
    docs.put("users/u1/prompts/broken", sealRecord({ name: "Unreadable" }, "someone-else"));
    docs.put("users/u1/prompts/plain", { name: "Plain", useCount: 1 });

    subscribePrompts("u1");
    expect(usePromptsStore.getState().loading).toBe(true);
    await flush();
    const s = usePromptsStore.getState();
    expect(names(s.defaultPrompts)).toEqual(["Popular", "SOAP", "Uncounted"]);
    expect(names(s.publicPrompts).sort()).toEqual(["Shared", "Untyped"]);
    expect(s.userPrompts).toEqual([
      { id: "plain", name: "Plain", useCount: 1 },
      { id: "broken", name: "" },
      { id: "own-id", name: "SOAP", content: "My SOAP" },
    ]);
    expect(s.loading).toBe(false);
    const all = getAllTemplates();
    expect(all.find((t) => t.name === "SOAP")?.content).toBe("My SOAP");
    expect(names(all).slice(0, 4)).toEqual(["Plain", "", "SOAP", "Popular"]);
    for (const q of docs.calls.filter((c) => c.op === "query")) expect(q.data).toMatchObject({ limit: 500 });
  });

  it("without a user says so; a newer subscription outlives the old one's stop", async () => {
    expect(subscribePrompts()).toBeTypeOf("function");
    expect(usePromptsStore.getState().error).toBe("Not authenticated");
    auth.currentUser = new FakeUser("u1");
    const stopOld = subscribePrompts();
    subscribePrompts("u2");
    expect(docs.openQueries).toBe(3);
    stopOld();
    expect(docs.openQueries).toBe(3);
    docs.put("users/u2/prompts/t", { name: "Second user's" });
    await flush();
    expect(names(usePromptsStore.getState().userPrompts)).toEqual(["Second user's"]);
  });

  it("reports each list's failure on its own and keeps the lists that loaded", async () => {
    docs.put("defaultPrompts/d1", { name: "SOAP" });
    subscribePrompts("u1");
    await flush();
    docs.failQueries("users/u1/prompts", new Error(""));
    expect(usePromptsStore.getState()).toMatchObject({ error: "Failed to load user prompts", loading: false });
    docs.failQueries("prompts", new Error("The query requires an index"));
    expect(usePromptsStore.getState().error).toBe("The query requires an index");
    expect(names(usePromptsStore.getState().defaultPrompts)).toEqual(["SOAP"]);
    clearPrompts();
    expect(usePromptsStore.getState()).toMatchObject({ defaultPrompts: [], error: null, loading: false });
    expect(docs.openQueries).toBe(0);
  });
});
