// The `rest` adapter against the fake document service the build makes (build/fake-documents).
import { spawn, type ChildProcess } from "node:child_process";
import { createInterface } from "node:readline";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { RestDocumentStore, type DocumentSnapshot } from "./documentStore";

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
