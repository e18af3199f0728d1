// What the browser tests share: the program on the simulated platform, the fake servers as
// programs, and a fresh headless chromium.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHmac } from "node:crypto";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { request } from "node:https";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { createRequire } from "node:module";

export const build = process.env.CORVALE_BUILD_DIR;
export const source = process.env.CORVALE_SOURCE_DIR;
const require = createRequire(join(source, "web", "package.json"));
const { chromium } = require("playwright-core");

const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export async function waitFor(check, what, timeoutMs = 60_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`Timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/**
 * Ends `child` with SIGTERM; one still running after `graceMs` is killed and the test fails, so a
 * program that does not quit shows as that instead of as the test's time running out.
 */
function stop(child, name = "the program", graceMs = 30_000) {
  // A child that ended by a signal has no exit code, and its "exit" has been emitted already.
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`${name} (pid ${child.pid}) did not end within ${graceMs / 1000} s of SIGTERM`));
    }, graceMs);
    child.once("exit", () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill("SIGTERM");
  });
}

/** Starts build/<name> and answers the JSON line it prints first, with a stop function. */
export async function startFake(name, args = []) {
  const child = spawn(join(build, name), args, { stdio: ["ignore", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const line = await new Promise((resolve, reject) => {
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`${name} ended with ${code} before its address line`)));
  });
  return { ...JSON.parse(line), stop: () => stop(child, name) };
}

/** The value of a command's or sim verb's answer ({"ok"}), failing the test on {"err"}. */
export function ok(answer) {
  assert.equal(answer.err, undefined, JSON.stringify(answer));
  return answer.ok;
}

/** The page's own calls of each command in `cmds`, as it sent them. */
export function recordCalls(page, cmds) {
  const calls = Object.fromEntries(cmds.map((c) => [c, []]));
  page.on("request", (r) => {
    if (!r.url().endsWith("/ipc")) return;
    const body = JSON.parse(r.postData());
    calls[body.cmd]?.push(body.args);
  });
  return calls;
}

/**
 * A call to the control paths of build/fake-web-backend (`web`, as `startFake` answered it), over
 * its own certificate: GET "/requests", POST "/script" {path, status, body}.
 */
export function fakeWebControl(web, method, path, body) {
  return new Promise((resolve, reject) => {
    const url = new URL(path, web.url);
    const req = request(url, { method, ca: readFileSync(web.config.extra_ca_file) }, (res) => {
      let text = "";
      res.on("data", (d) => (text += d));
      res.on("end", () => resolve(JSON.parse(text || "null")));
    });
    req.on("error", reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

/**
 * A scratch folder, the program with `config` as its CORVALE_CONFIG, and a browser page. The
 * program runs on the simulated platform, or on the session's own desktop with `platform` "linux".
 */
export async function startSession(t, config = null, { platform = "sim" } = {}) {
  const dir = mkdtempSync(join(tmpdir(), "corvale-browser-"));
  const info = join(dir, "ipc.json");
  const env = { ...process.env, XDG_DATA_HOME: join(dir, "data") };
  if (config) {
    writeFileSync(join(dir, "config.json"), JSON.stringify(config));
    env.CORVALE_CONFIG = join(dir, "config.json");
  }
  const program = spawn(join(build, "corvale"), ["--headless", "--platform", platform, "--ipc-info", info], {
    env,
    stdio: ["ignore", "ignore", "inherit"],
  });
  let context;
  t.after(async () => {
    await context?.close().catch(() => undefined);
    await stop(program);
    rmSync(dir, { recursive: true, force: true });
  });
  await waitFor(() => existsSync(info) && readFileSync(info, "utf8").trim().endsWith("}"), "the ipc info file");
  const { url, token } = JSON.parse(readFileSync(info, "utf8"));

  context = await chromium.launchPersistentContext(join(dir, "profile"), {
    executablePath: process.env.CORVALE_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
  });
  // A loaded machine can be slow to start chromium or to answer: wait long for each condition.
  context.setDefaultTimeout(60_000);
  const page = context.pages()[0] ?? (await context.newPage());
  const consoleLines = [];
  page.on("console", (m) => consoleLines.push(`${m.type()}: ${m.text()}`));
  page.on("pageerror", (e) => consoleLines.push(`pageerror: ${e.message}`));

  const post = async (path, body) => {
    try {
      const r = await fetch(`${url}${path}`, {
        method: "POST",
        headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
        body: JSON.stringify(body),
        signal: AbortSignal.timeout(120_000),
      });
      return await r.json();
    } catch (e) {
      throw new Error(`${path} ${body.cmd ?? body.verb}: ${e.message}`);
    }
  };
  return {
    url,
    token,
    page,
    consoleLines,
    mainUrl: `${url}/index.html?label=main#${token}`,
    /** The program's data folder. */
    dataDir: join(dir, "data", "com.corvale.app"),
    /** A command as the main window would send it. */
    invoke: (cmd, args = {}) => post("/ipc", { cmd, args, label: "main" }),
    /** A question to the simulated platform. */
    sim: (verb, body = {}) => post("/sim", { ...body, verb }),
  };
}

function isPlainObject(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The configuration overlays laid over each other: objects merge key by key, anything else replaces. */
export function mergeConfig(...overlays) {
  const out = {};
  for (const overlay of overlays) {
    for (const [key, value] of Object.entries(overlay ?? {})) {
      out[key] = isPlainObject(value) && isPlainObject(out[key]) ? mergeConfig(out[key], value) : value;
    }
  }
  return out;
}

/** A loopback address nothing listens on (a port that was just free): connections are refused. */
export async function closedLoopbackOrigin() {
  const server = createServer();
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return `http://127.0.0.1:${port}`;
}

/** The fake identity provider and sign-in back end; the exchange hands out a custom token for "browser-user". */
export async function startSignInFakes() {
  const idp = await startFake("fake-identity");
  const mint = await fetch(idp.mint_url, { method: "POST", body: JSON.stringify({ claims: { uid: "browser-user" } }) });
  const exchange = await startFake("fake-exchange", ["--custom-token", await mint.text()]);
  const config = mergeConfig(idp.config, exchange.config);
  return {
    idp,
    exchange,
    session: (t) => startSession(t, config),
    /** Creates an identity account. */
    async account(body) {
      const r = await fetch(`${idp.url}/accounts`, { method: "POST", body: JSON.stringify(body) });
      if (r.status !== 201) throw new Error(`the fake refused the account: ${await r.text()}`);
    },
    /** Holds or releases token refreshes, or sets the lifetime of later identity tokens. */
    tokens: (body) => fetch(`${idp.url}/_fake/tokens`, { method: "POST", body: JSON.stringify(body) }),
    /** The authenticator code of `secret` now (HMAC-SHA1 of the 30-second step). */
    totp(secret, seconds = Date.now() / 1000) {
      const counter = Buffer.alloc(8);
      counter.writeBigUInt64BE(BigInt(Math.floor(seconds / 30)));
      const mac = createHmac("sha1", Buffer.from(secret)).update(counter).digest();
      const o = mac[mac.length - 1] & 0x0f;
      return String((mac.readUInt32BE(o) & 0x7fffffff) % 1000000).padStart(6, "0");
    },
    async stop() {
      await exchange.stop();
      await idp.stop();
    },
  };
}

/** A session of `fakes` with the main page open on the sign-in view. */
export async function openSignedOut(fakes, t) {
  const s = await fakes.session(t);
  await s.page.goto(s.mainUrl);
  await s.page.getByText("Welcome to a little less admin.").waitFor();
  await s.page.getByText("Sign in. Settle in. Make room for the conversation.").waitFor();
  return s;
}

/** Fills the sign-in form and submits it. */
export async function signIn(page, email, password, remember = false) {
  await page.getByLabel("Email address").fill(email);
  await page.getByLabel("Password").fill(password);
  if (remember) await page.getByLabel("Remember me on this device").check();
  await page.getByRole("button", { name: "Sign In", exact: true }).click();
}

/** Waits for the signed-in main window (the workspace shell's navigation). */
export const waitSignedIn = (page, timeout) =>
  page.getByRole("navigation", { name: "Main navigation" }).waitFor(timeout ? { timeout } : undefined);

/** The name on the sidebar's account button. */
export const accountButtonText = (page) => page.getByTitle("Account settings").innerText();

/** The back end's signed-in user id, or null. */
export const currentUser = async (s) => (await s.invoke("get_current_user")).ok;

/**
 * The fakes of the signed-in main window, started once per test file: the identity provider and
 * sign-in back end of `startSignInFakes`, and the document service (build/fake-documents) that
 * the page's document store talks to. Their configuration overlays are merged deeply, so each
 * keeps its `identity` keys.
 *
 *   const fakes = await startWorkspaceFakes();          // in before(); fakes.stop() in after()
 *   const s = await fakes.signedIn(t, { config: { model_host: await closedLoopbackOrigin() } });
 *
 * `signedIn(t, options)` creates an identity account, starts the program with the merged
 * configuration, opens the main page, signs in through the sign-in view and waits for the
 * workspace shell's "Main navigation". Options, all optional:
 *   account    {email, password, uid, displayName} of the account (POST /accounts on the fake
 *              identity provider); by default a fresh one, with displayName "Dr Test".
 *   config     more configuration laid over the fakes' (merged deeply; e.g. model_host).
 *   remember   tick "Remember me on this device".
 *   beforeOpen async (s) => ...: runs once the program answers, before the page is opened (sim
 *              verbs, commands, local-storage seeds through s.page.addInitScript).
 *   walkthrough true: the setup walkthrough opens by itself as for a new user; by default the
 *              account has seen it, so its dialog and rehearsing stay out of the test's way.
 * It answers the session of `startSession` with `account` and `documents` (the fake document
 * service's address, for its PUT/GET /documents/<path> test endpoints).
 */
let workspaceAccounts = 0;
export async function startWorkspaceFakes() {
  const signInFakes = await startSignInFakes();
  const documents = await startFake("fake-documents");
  const base = mergeConfig(signInFakes.idp.config, signInFakes.exchange.config, documents.config);
  return {
    ...signInFakes,
    documents,
    config: base,
    async signedIn(t, options = {}) {
      workspaceAccounts += 1;
      const account = options.account ?? {
        email: `clinician${workspaceAccounts}@clinic.test`,
        password: `pw-clinician-${workspaceAccounts}!`,
        uid: `clinician-${workspaceAccounts}`,
        displayName: "Dr Test",
      };
      await signInFakes.account(account);
      const s = await startSession(t, mergeConfig(base, options.config), { platform: options.platform });
      if (!options.walkthrough) {
        await s.page.addInitScript((key) => {
          if (localStorage.getItem(key) === null) localStorage.setItem(key, "done");
        }, `corvale-walkthrough-v1:${account.uid}`);
      }
      if (options.beforeOpen) await options.beforeOpen(s);
      await s.page.goto(s.mainUrl);
      await s.page.getByText("Welcome to a little less admin.").waitFor();
      await signIn(s.page, account.email, account.password, options.remember ?? false);
      await waitSignedIn(s.page);
      return { ...s, account, documents: documents.url };
    },
    async stop() {
      await documents.stop();
      await signInFakes.stop();
    },
  };
}

const PARAKEET_FILES = ["nemo128.onnx", "encoder-model.onnx", "decoder_joint-model.onnx", "vocab.txt"];

/** The Parakeet fixture networks as the program's installed model, in a data folder. */
export function installParakeet(dataDir) {
  const folder = join(dataDir, "models", "parakeet-tdt-0.6b-v3-int8");
  mkdirSync(folder, { recursive: true });
  for (const f of PARAKEET_FILES) copyFileSync(join(build, "fixtures", "parakeet", f), join(folder, f));
}

/** The fixture installed and selected; a download the session began is cancelled. */
export async function selectTestModel(s) {
  installParakeet(s.dataDir);
  await s.invoke("cancel_download", { modelId: "parakeet-tdt-0.6b-v3" });
  ok(await s.invoke("set_active_model", { modelId: "parakeet-tdt-0.6b-v3" }));
}

/** The test model selected and the page read again so its readiness sees it (a session signed in with `remember`). */
export async function withTestModel(s) {
  await selectTestModel(s);
  await s.page.reload();
  await waitSignedIn(s.page);
}
