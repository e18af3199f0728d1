// The first run as `make run` does it, headless: build/corvale-local-services starts the local
// services and the program beside them; the demo account it prints signs in through the page;
// Home prepares the demo model from the local model host and a visit recorded on the simulated
// microphone becomes a note written by the local web back end; a dictation in Dictation mode goes
// through the local cloud into another application's field; Ctrl+C (SIGINT to the process group)
// leaves no service and no program running. With CORVALE_CONFIG set nothing is started.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createConnection } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";
import { build, source, ok, signIn, waitFor, waitSignedIn } from "./support.mjs";

const require = createRequire(join(source, "web", "package.json"));
const { chromium } = require("playwright-core");
const SUPERVISOR = join(build, "corvale-local-services");
const SETTINGS = join(source, "config", "local-services.json");

/** Whether something accepts connections at host:port. */
function listening(host, port) {
  return new Promise((resolve) => {
    const c = createConnection({ host, port }, () => {
      c.destroy();
      resolve(true);
    });
    c.on("error", () => resolve(false));
  });
}

/** Whether a process (or, with a negative id, a process group) still exists. */
function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

test("make run's supervisor: demo sign-in, a Home visit note, a cloud dictation, and nothing left after Ctrl+C", async (t) => {
  const started = Date.now();
  const mark = (what) => t.diagnostic(`${((Date.now() - started) / 1000).toFixed(1)} s: ${what}`);
  const dir = mkdtempSync(join(tmpdir(), "corvale-first-run-"));
  const info = join(dir, "ipc.json");
  const env = { ...process.env, XDG_DATA_HOME: join(dir, "data") };
  delete env.CORVALE_CONFIG;
  // Its own process group, as a terminal's foreground job: SIGINT to the group is Ctrl+C.
  const supervisor = spawn(
    SUPERVISOR,
    ["--settings", SETTINGS, "--", join(build, "corvale"), "--headless", "--platform", "sim", "--ipc-info", info],
    { env, stdio: ["ignore", "ignore", "pipe"], detached: true },
  );
  let terminal = "";
  supervisor.stderr.on("data", (d) => (terminal += d));
  const ended = new Promise((resolve) => supervisor.once("exit", (code, signal) => resolve({ code, signal })));
  let context;
  t.after(async () => {
    await context?.close().catch(() => undefined);
    if (alive(-supervisor.pid)) process.kill(-supervisor.pid, "SIGKILL");
    rmSync(dir, { recursive: true, force: true });
  });

  // What the terminal shows: the services and the account to sign in with.
  const [, email, password] = await waitFor(
    () => /Sign in with (\S+) and the password (\S+)\./.exec(terminal),
    "the demo account on the terminal",
  );
  const addresses = [...terminal.matchAll(/^ {2}(identity|documents|web back end|model host) +(\S+)/gm)].map((m) => ({
    name: m[1],
    url: new URL(m[2]),
  }));
  assert.deepEqual(
    addresses.map((a) => a.name),
    ["identity", "documents", "web back end", "model host"],
    terminal,
  );
  assert.match(terminal, /Demo model: recognises the test phrases only/);

  await waitFor(() => existsSync(info) && readFileSync(info, "utf8").trim().endsWith("}"), "the ipc info file");
  const { url, token, pid } = JSON.parse(readFileSync(info, "utf8"));
  const post = async (path, body) =>
    (
      await fetch(`${url}${path}`, {
        method: "POST",
        headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
        body: JSON.stringify(body),
      })
    ).json();
  const invoke = (cmd, args = {}) => post("/ipc", { cmd, args, label: "main" });
  const sim = (verb, body = {}) => post("/sim", { ...body, verb });

  context = await chromium.launchPersistentContext(join(dir, "profile"), {
    executablePath: process.env.CORVALE_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
  context.setDefaultTimeout(60_000);
  const page = context.pages()[0] ?? (await context.newPage());
  // The walkthrough of a new account is its own test (home.test.mjs).
  await page.addInitScript(() => localStorage.setItem("corvale-walkthrough-v1:demo-clinician", "done"));
  ok(await sim("permissions", { microphone: "granted", accessibility: true }));
  await page.goto(`${url}/index.html?label=main#${token}`);
  await page.getByText("Welcome to a little less admin.").waitFor();
  await signIn(page, email, password);
  await waitSignedIn(page);
  mark("signed in");
  const shots = join(build, "browser");
  mkdirSync(shots, { recursive: true });

  // Home prepares the demo model by itself, from the local model host.
  await waitFor(async () => (await invoke("get_current_model")).ok === "corvale-demo", "the demo model selected", 120_000);
  const models = ok(await invoke("get_available_models"));
  assert.equal(models.find((m) => m.id === "corvale-demo").name, "Demo model: recognises the test phrases only");
  await page.locator(".recording-dock", { hasText: "Ready when you are" }).waitFor();
  mark("demo model ready");

  // A visit in AI Scribe mode, transcribed on this computer, its note from the local back end.
  ok(await invoke("set_recording_mode", { aiScribe: true }));
  const phrases = join(build, "local-services", "phrases");
  ok(await sim("mic", { wav: join(phrases, "demo-model-the-patient-has.wav") }));
  const card = page.getByRole("region", { name: "Recording" });
  await card.getByRole("button", { name: "Start recording" }).click();
  await card.locator(".home-card__status", { hasText: "Recording" }).waitFor();
  await waitFor(async () => ok(await sim("mic_done", { timeout_ms: 50 })).done, "the end of the phrase");
  await new Promise((r) => setTimeout(r, 1000));
  await card.getByRole("button", { name: "Finish recording" }).click();
  const note = page.locator(".recent-notes .note-row", { hasText: "SOAP Note (Standard)" });
  await note.waitFor({ timeout: 120_000 });
  mark("visit note listed");
  await page.screenshot({ path: join(shots, "first-run-note.png") });
  await note.click();
  await page.getByText("Written by the local demo back end").first().waitFor();
  await page.getByText("the patient has", { exact: false }).first().waitFor();

  // Dictation mode: the words go through the local cloud into the focused field of another app.
  ok(await invoke("set_recording_mode", { aiScribe: false }));
  ok(await sim("mic", { wav: join(phrases, "cloud-patient-denies-chest-pain-today.wav") }));
  ok(
    await sim("focus", { app: "Chart", bundle_id: "com.example.chart", pid: 4242, role: "AXTextArea", value: "", selection: [0, 0] }),
  );
  const binding = ok(await invoke("get_settings")).bindings.transcribe.current_binding;
  const press = async () => {
    ok(await sim("shortcut", { shortcut: binding, state: "Pressed" }));
    ok(await sim("shortcut", { shortcut: binding, state: "Released" }));
  };
  await press();
  await waitFor(async () => ok(await sim("mic_done", { timeout_ms: 50 })).done, "the end of the cloud phrase");
  await new Promise((r) => setTimeout(r, 1000));
  await press();
  await waitFor(
    async () => /patient denies chest pain today/i.test(ok(await sim("field")).value ?? ""),
    "the dictated words in the other application's field",
  ).catch(async (e) => {
    const snapshot = ok(await invoke("get_companion_snapshot"));
    throw new Error(`${e.message}: field ${JSON.stringify(ok(await sim("field")))}, outputError ${snapshot.outputError}, phase ${snapshot.phase}\n${terminal}`);
  });

  // Ctrl+C: the program and every service end, and the terminal says so.
  process.kill(-supervisor.pid, "SIGINT");
  mark("dictated; Ctrl+C");
  const { code } = await ended;
  mark("supervisor ended");
  assert.equal(alive(pid), false, "the program still runs");
  await waitFor(() => !alive(-supervisor.pid), "the process group to empty", 10_000);
  for (const a of addresses) assert.equal(await listening(a.url.hostname, Number(a.url.port)), false, `${a.name} still answers`);
  assert.match(terminal, /Local services stopped\./);
  assert.ok(code !== null, `the supervisor ended with ${code}`);
});

test("with CORVALE_CONFIG the supervisor starts nothing and becomes the program", () => {
  const dir = mkdtempSync(join(tmpdir(), "corvale-first-run-"));
  try {
    const file = join(dir, "services.json");
    writeFileSync(file, "{}");
    const r = spawnSync(SUPERVISOR, ["--settings", SETTINGS, "--", "/usr/bin/env"], {
      env: { ...process.env, CORVALE_CONFIG: file },
      encoding: "utf8",
    });
    assert.equal(r.status, 0, r.stderr);
    assert.match(r.stdout, new RegExp(`^CORVALE_CONFIG=${file}$`, "m"));
    assert.match(r.stderr, /no local services started/);
    assert.doesNotMatch(r.stderr, /Starting the local services/);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
