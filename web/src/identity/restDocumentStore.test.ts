// The `rest` adapter against the fake document service the build makes (build/fake-documents),
// and the memory store beside it where both must behave alike.
import { spawn, type ChildProcess } from "node:child_process";
import { createInterface } from "node:readline";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  MemoryDocumentStore,
  RestDocumentStore,
  type DocumentData,
  type DocumentSnapshot,
  type DocumentStore,
  type QuerySnapshot,
} from "./documentStore";

const build = process.env.CORVALE_BUILD_DIR ?? join(import.meta.dirname, "..", "..", "..", "build");
let fake: ChildProcess;
let origin: string;

beforeAll(async () => {
  fake = spawn(join(build, "fake-documents"), [], { stdio: ["ignore", "pipe", "inherit"] });
  const line = await new Promise<string>((resolve, reject) => {
    fake.once("error", reject);
    createInterface({ input: fake.stdout! }).once("line", resolve);
  });
  origin = (JSON.parse(line) as { url: string }).url;
});
afterAll(async () => {
  fake.stdout?.destroy();
  const exited = new Promise((resolve) => (fake.exitCode !== null ? resolve(null) : fake.once("exit", resolve)));
  fake.kill("SIGTERM");
  const timer = setTimeout(() => fake.kill("SIGKILL"), 3000);
  await exited;
  clearTimeout(timer);
});

describe("RestDocumentStore", () => {
  it("gets, sets with merge, updates dotted fields and deletes", async () => {
    const store = new RestDocumentStore(origin, async () => "token");
    expect(await store.get("users/none")).toEqual({ exists: false, data: null });
    await store.set("users/u1", { name: "A", settings: { dictationMode: "smart" } });
    await store.set("users/u1", { email: "a@example.com" }, { merge: true });
    await store.update("users/u1", { "settings.medicalDictionary": ["Heparin"] });
    expect(await store.get("users/u1")).toEqual({
      exists: true,
      data: { name: "A", email: "a@example.com", settings: { dictationMode: "smart", medicalDictionary: ["Heparin"] } },
    });
    await expect(store.update("users/ghost", { a: 1 })).rejects.toThrow("No document to update: users/ghost");
    await store.delete("users/u1");
    expect((await store.get("users/u1")).exists).toBe(false);
  });

  it("delivers live snapshots of one document, including changes made by tests", async () => {
    const store = new RestDocumentStore(origin, async () => null);
    const seen: DocumentSnapshot[] = [];
    const stop = store.onSnapshot("users/live", (s) => seen.push(s));
    const until = async (n: number) => {
      for (const end = Date.now() + 20_000; Date.now() < end && seen.length < n; )
        await new Promise((r) => setTimeout(r, 20));
    };
    await until(1);
    expect(seen[0]).toEqual({ exists: false, data: null });
    const put = await fetch(`${origin}/documents/users%2Flive`, { method: "PUT", body: JSON.stringify({ settings: { dictationMode: "raw" } }) });
    expect(put.status).toBe(200);
    await until(2);
    expect(seen[1]).toEqual({ exists: true, data: { settings: { dictationMode: "raw" } } });
    stop();
    await store.set("users/live", { after: true });
    await new Promise((r) => setTimeout(r, 100));
    expect(seen).toHaveLength(2);
    expect(await (await fetch(`${origin}/documents/users%2Flive`)).json()).toEqual({ after: true });
  });
});

// What the notes and templates use, against the fake service and the memory store alike, so the
// Vitest fake cannot drift from the service the browser tests run on.
type Adapter = { store: () => DocumentStore; otherWriter: (path: string, data: DocumentData) => Promise<void> };
const memory = new MemoryDocumentStore();
const adapters: [string, Adapter][] = [
  ["memory", { store: () => memory, otherWriter: async (path, data) => memory.put(path, data) }],
  [
    "rest",
    {
      store: () => new RestDocumentStore(origin, async () => null),
      otherWriter: async (path, data) => {
        const r = await fetch(`${origin}/documents/${encodeURIComponent(path)}`, { method: "PUT", body: JSON.stringify(data) });
        expect(r.status).toBe(200);
      },
    },
  ],
];

async function until(check: () => boolean) {
  for (const end = Date.now() + 20_000; Date.now() < end && !check(); ) await new Promise((r) => setTimeout(r, 20));
}

describe.each(adapters)("queries and transactions (%s)", (name, adapter) => {
  const root = `q-${name}`;

  it("orders, limits and filters a live query, and follows changes", async () => {
    const store = adapter.store();
    for (const [id, created] of [["a", "2026-01-01"], ["b", "2026-03-01"], ["c", "2026-02-01"]])
      await store.set(`${root}/u1/notes/${id}`, { created, n: id });
    await store.set(`${root}/u1/notes/nodate`, { n: "x" });
    await store.set(`${root}/u2/notes/other`, { created: "2026-12-01" });
    const seen: QuerySnapshot[] = [];
    const stop = store.onQuery(
      { collection: `${root}/u1/notes`, orderBy: { field: "created", direction: "desc" }, limit: 2 },
      (s) => seen.push(s),
    );
    await until(() => seen.length >= 1);
    expect(seen[0].docs.map((d) => [d.id, d.path, d.hasPendingWrites])).toEqual([
      ["b", `${root}/u1/notes/b`, false],
      ["c", `${root}/u1/notes/c`, false],
    ]);
    await adapter.otherWriter(`${root}/u1/notes/d`, { created: "2026-04-01" });
    await until(() => seen.length >= 2);
    expect(seen[1].docs.map((d) => d.id)).toEqual(["d", "b"]);
    stop();
  });

  it("matches a collection group with == and an in list holding null; a missing field never matches", async () => {
    const store = adapter.store();
    await store.set(`${root}/u1/prompts/t`, { group: "public", itemType: "template" });
    await store.set(`${root}/u2/prompts/n`, { group: "public", itemType: null });
    await store.set(`${root}/u2/prompts/note`, { group: "public", itemType: "note" });
    await store.set(`${root}/u2/prompts/missing`, { group: "public" });
    await store.set(`${root}/u2/prompts/mine`, { group: "me", itemType: "template" });
    await store.set(`${root}/u2/prompts-old/t2`, { group: "public", itemType: "template" });
    const seen: QuerySnapshot[] = [];
    const stop = store.onQuery(
      {
        collection: "prompts",
        group: true,
        where: [
          { field: "group", op: "==", value: "public" },
          { field: "itemType", op: "in", value: ["template", null] },
        ],
      },
      (s) => seen.push(s),
    );
    await until(() => seen.length >= 1);
    // Group queries see every user's collection of that name; only this test's root counts here.
    expect(seen[0].docs.filter((d) => d.path.startsWith(`${root}/`)).map((d) => d.path).sort()).toEqual([
      `${root}/u1/prompts/t`,
      `${root}/u2/prompts/n`,
    ]);
    stop();
  });

  it("commits a transaction's writes together, and runs it again when a read document moved on", async () => {
    const store = adapter.store();
    const path = `${root}/u1/conversations/c1`;
    await store.set(path, { updated: "v1", text: "first" });
    let runs = 0;
    const answer = await store.runTransaction(async (tx) => {
      runs += 1;
      const snap = await tx.get(path);
      if (runs === 1) await adapter.otherWriter(path, { updated: "v2", text: "other device" });
      tx.set(path, { ...snap.data, text: `${snap.data?.text} + mine` });
      tx.set(`${root}/u1/log/entry`, { run: runs });
      return snap.data?.updated;
    });
    expect(runs).toBe(2);
    expect(answer).toBe("v2");
    expect((await store.get(path)).data).toEqual({ updated: "v2", text: "other device + mine" });
    expect((await store.get(`${root}/u1/log/entry`)).data).toEqual({ run: 2 });
  });

  it("writes nothing when the transaction's function fails", async () => {
    const store = adapter.store();
    const path = `${root}/u1/conversations/c2`;
    await store.set(path, { text: "kept" });
    await expect(
      store.runTransaction(async (tx) => {
        await tx.get(path);
        tx.set(path, { text: "lost" });
        throw new Error("This note changed on another device.");
      }),
    ).rejects.toThrow("This note changed on another device.");
    expect((await store.get(path)).data).toEqual({ text: "kept" });
  });
});
