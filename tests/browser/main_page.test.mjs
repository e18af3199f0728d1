// The main page in a real browser against the real program on the simulated platform: it loads
// under the content-security policy, calls a command over the bridge, hears an event on its socket,
// and nothing it does is blocked by the policy.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";

const build = process.env.CORVALE_BUILD_DIR;
const source = process.env.CORVALE_SOURCE_DIR;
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

async function waitFor(check, what, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`Timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

test("the main page talks to the program under its policy", async (t) => {
  const dir = mkdtempSync(join(tmpdir(), "corvale-browser-"));
  const info = join(dir, "ipc.json");
  const program = spawn(join(build, "corvale"), ["--headless", "--platform", "sim", "--ipc-info", info], {
    env: { ...process.env, XDG_DATA_HOME: join(dir, "data") },
    stdio: ["ignore", "ignore", "inherit"],
  });
  let context;
  t.after(async () => {
    await context?.close().catch(() => undefined);
    program.kill("SIGTERM");
    await new Promise((r) => (program.exitCode !== null ? r() : program.once("exit", r)));
    rmSync(dir, { recursive: true, force: true });
  });

  await waitFor(() => existsSync(info) && readFileSync(info, "utf8").trim().endsWith("}"), "the ipc info file");
  const { url, token } = JSON.parse(readFileSync(info, "utf8"));

  context = await chromium.launchPersistentContext(join(dir, "profile"), {
    executablePath: process.env.CORVALE_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const consoleLines = [];
  page.on("console", (m) => consoleLines.push(`${m.type()}: ${m.text()}`));
  page.on("pageerror", (e) => consoleLines.push(`pageerror: ${e.message}`));
  // Injected by the browser itself, so the page's policy does not apply to this script.
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) =>
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`),
    );
  });

  const response = await page.goto(`${url}/index.html?label=main#${token}`);
  assert.equal(response.status(), 200);
  assert.match(response.headers()["content-security-policy"], /^default-src 'none'; connect-src 'self' https:\/\//);
  assert.equal(await page.title(), "Corvale");

  const status = page.getByTestId("backend-status");
  await waitFor(async () => /^Settings received \(\d+ keys\)$/.test(await status.textContent()), "get_settings");
  // The token left the visible address once the page kept it.
  assert.equal(new URL(page.url()).hash, "");

  // An event from the back end reaches the page over its socket.
  const section = page.getByTestId("section");
  await waitFor(async () => {
    const r = await fetch(`${url}/ipc`, {
      method: "POST",
      headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
      body: JSON.stringify({ cmd: "plugin:event|emit", args: { event: "navigate-to-section", payload: "general" }, label: "main" }),
    });
    assert.deepEqual(await r.json(), { ok: null });
    return (await section.count()) > 0 && (await section.textContent()) === "Section: general";
  }, "the navigate-to-section event");

  // The brand mark loaded (an image the policy would block shows no natural size).
  const markWidth = await page.locator("img.brand-mark").first().evaluate((img) => img.naturalWidth);
  assert.equal(markWidth, 256);

  const screenshots = join(build, "browser");
  mkdirSync(screenshots, { recursive: true });
  await page.screenshot({ path: join(screenshots, "main.png") });

  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  const blocked = consoleLines.filter((l) => /Content Security Policy|Refused to/i.test(l));
  assert.deepEqual(blocked, []);
  const errors = consoleLines.filter((l) => l.startsWith("error") || l.startsWith("pageerror"));
  assert.deepEqual(errors, []);
});
