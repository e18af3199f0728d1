// The pages in chromium against the program on the simulated platform and its fakes, as the
// browser tests run them: how fast the main page shows its sign-in view (cold, and in a second
// window of the same browser, whose cache holds the scripts), and, signed in with 10,000 local
// notes, Home's first row after a load, My notes' first screen, one search keystroke to the
// redrawn list, a list page fetched by the page, and the main-thread work of a window focus that
// finds nothing changed. Each figure is the median of a few rounds in milliseconds and its ratio
// to the baseline of the same run: a tiny page from a loopback server for the loads, the page's
// round trip of a command that reads nothing (the offline-password status) for the rest, and,
// for the focus, the same wait without a focus.
//
// Run by `make bench` (CORVALE_BUILD_DIR and CORVALE_SOURCE_DIR set); CORVALE_BENCH_NOTES sets
// the number of notes.
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { join } from "node:path";
import { startWorkspaceFakes, waitSignedIn } from "../../tests/browser/support.mjs";

const NOTES = Number(process.env.CORVALE_BENCH_NOTES ?? 10_000);
const ROUNDS = 5;
const require = createRequire(join(process.env.CORVALE_SOURCE_DIR, "web", "package.json"));
const { chromium } = require("playwright-core");

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const rows = [];
function report(name, values, baseline, goal) {
  const ms = median(values);
  const ratio = ms / baseline;
  rows.push({ name, ms, ratio, goal });
  console.log(`${name.padEnd(42)} ${ms.toFixed(1).padStart(8)} ms  x${ratio.toFixed(2).padStart(6)} of baseline  (goal ${goal})`);
}

// Marks (performance.now(), from the navigation's start) of the first moment each condition held.
const MARKS = () => {
  window.__marks = {};
  const checks = {
    tiny: () => document.getElementById("t"),
    signin: () => document.body?.textContent?.includes("Welcome to a little less admin."),
    homeRow: () => document.querySelector(".recent-notes .note-row"),
  };
  const look = () => {
    for (const [k, f] of Object.entries(checks)) if (!(k in window.__marks) && f()) window.__marks[k] = performance.now();
  };
  new MutationObserver(look).observe(document, { childList: true, subtree: true, characterData: true });
};
const mark = (page, name) =>
  page.waitForFunction((n) => window.__marks && n in window.__marks, name, { timeout: 60_000 }).then(() =>
    page.evaluate((n) => window.__marks[n], name),
  );

const CHROMIUM_ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync"];
async function freshContext(dir) {
  const browser = await chromium.launch({ executablePath: process.env.CORVALE_CHROMIUM ?? "/usr/bin/chromium", args: CHROMIUM_ARGS });
  const context = await browser.newContext();
  await context.addInitScript(MARKS);
  return { browser, context };
}

async function tinyServer() {
  const server = createServer((_, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" });
    res.end('<!doctype html><html><head><title>t</title></head><body><p id="t">tiny</p></body></html>');
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) };
}

// The page's own call of a command, timed from its side (answer read and parsed).
const timedCall = (page, token, cmd, args) =>
  page.evaluate(
    async ({ cmd, args, token }) => {
      const t0 = performance.now();
      const r = await fetch("/ipc", {
        method: "POST",
        headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
        body: JSON.stringify({ cmd, args, label: "main" }),
      });
      const body = await r.json();
      if (body.err !== undefined) throw new Error(body.err);
      return performance.now() - t0;
    },
    { cmd, args, token },
  );

const fakes = await startWorkspaceFakes();
const tiny = await tinyServer();
const afters = [];
const t = { after: (fn) => afters.push(fn) };
try {
  // ---- loads: the tiny page, the sign-in view cold and in a second window
  const { browser, context } = await freshContext();
  const tinyMs = [];
  for (let i = 0; i < ROUNDS; i++) {
    const c = await browser.newContext();
    await c.addInitScript(MARKS);
    const p = await c.newPage();
    await p.goto(tiny.url);
    tinyMs.push(await mark(p, "tiny"));
    await c.close();
  }
  const tinyBase = median(tinyMs);
  console.log(`${"baseline: tiny page from loopback".padEnd(42)} ${tinyBase.toFixed(1).padStart(8)} ms`);

  // A program of its own for the signed-out windows: a page that finds no account signs the back
  // end out, which would end the signed-in session below.
  const out = await fakes.session(t);
  const cold = [];
  const second = [];
  for (let i = 0; i < ROUNDS; i++) {
    const c = await browser.newContext();
    await c.addInitScript(MARKS);
    const first = await c.newPage();
    await first.goto(out.mainUrl);
    cold.push(await mark(first, "signin"));
    const again = await c.newPage();
    await again.goto(out.mainUrl);
    second.push(await mark(again, "signin"));
    await c.close();
  }
  report("first sign-in view (cold)", cold, tinyBase, "<= 2x");
  report("second window, sign-in view", second, tinyBase, "<= 100 ms");
  await context.close();
  await browser.close();

  // ---- signed in, with the notes
  const s = await fakes.signedIn(t, { remember: true });
  const page = s.page;
  await page.context().addInitScript(MARKS);
  const seedStart = Date.now();
  const text = (i) => {
    let t = `Subjective: patient seen for follow up, visit ${i}. `;
    while (t.length < 1800) t += "Reports improvement in symptoms, tolerating medication, no new complaints. ";
    return t;
  };
  for (let i = 0; i < NOTES; i += 32) {
    await Promise.all(
      Array.from({ length: Math.min(32, NOTES - i) }, (_, k) => s.invoke("add_local_scribe", { title: `Visit ${i + k}`, content: text(i + k) })),
    );
  }
  console.log(`(seeded ${NOTES} notes in ${((Date.now() - seedStart) / 1000).toFixed(1)} s)`);

  const ping = [];
  const listPage = [];
  for (let i = 0; i < 15; i++) {
    ping.push(await timedCall(page, s.token, "get_offline_password_status", {}));
    listPage.push(await timedCall(page, s.token, "get_local_scribes_page", { limit: 50 }));
  }
  const pingBase = median(ping);
  console.log(`${"baseline: page's round trip of a no-op read".padEnd(42)} ${pingBase.toFixed(1).padStart(8)} ms`);
  report(`list page of 50 at ${NOTES}, in the page`, listPage, pingBase, "<= 20 ms");

  const home = [];
  const myNotes = [];
  const keys = [];
  for (let i = 0; i < ROUNDS; i++) {
    await page.reload();
    await waitSignedIn(page);
    home.push(await mark(page, "homeRow"));
    // My notes: from the click to a screen of rows.
    const nav = page.getByRole("navigation", { name: "Main navigation" }).getByRole("button", { name: "My notes" });
    await nav.evaluate((b) => {
      window.__clicked = performance.now();
      const done = () => {
        if (document.querySelectorAll(".my-notes .note-row").length >= 10) window.__myNotes = performance.now() - window.__clicked;
        else requestAnimationFrame(done);
      };
      requestAnimationFrame(done);
      b.click();
    });
    await page.waitForFunction(() => window.__myNotes !== undefined);
    myNotes.push(await page.evaluate(() => window.__myNotes));
    // One keystroke: from the key to the list redrawn with the search's answer.
    const search = page.getByLabel("Search your notes");
    const target = 4242 + i;
    await search.fill(`visit ${String(target).slice(0, -1)}`);
    await page.waitForFunction(() => document.querySelectorAll(".my-notes .note-row").length > 0);
    await page.waitForTimeout(300);
    await search.evaluate((input, expect) => {
      window.__keyed = undefined;
      const first = () => document.querySelector(".my-notes .note-row__title")?.textContent;
      input.addEventListener(
        "keydown",
        (e) => {
          const t0 = e.timeStamp;
          const done = () => {
            if (first() === expect) window.__keyed = performance.now() - t0;
            else requestAnimationFrame(done);
          };
          requestAnimationFrame(done);
        },
        { once: true },
      );
    }, `Visit ${target}`);
    await search.press(String(target).slice(-1));
    await page.waitForFunction(() => window.__keyed !== undefined, null, { timeout: 30_000 });
    keys.push(await page.evaluate(() => window.__keyed));
    await search.fill("");
  }
  report(`Home's first row after a load (${NOTES})`, home, tinyBase, "<= 300 ms");
  report(`My notes, click to first screen (${NOTES})`, myNotes, pingBase, "<= 500 ms");
  report(`search keystroke to redrawn list (${NOTES})`, keys, pingBase, "<= 100 ms");

  // A focus that finds nothing changed: the main thread's work, beside the same wait without one.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const taskMs = async () =>
    (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value * 1000;
  const focus = [];
  const idle = [];
  for (let i = 0; i < 9; i++) {
    let a = await taskMs();
    await page.waitForTimeout(400);
    idle.push((await taskMs()) - a);
    a = await taskMs();
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.waitForTimeout(400);
    focus.push((await taskMs()) - a);
  }
  const idleBase = median(idle);
  console.log(`${"baseline: 400 ms without a focus".padEnd(42)} ${idleBase.toFixed(1).padStart(8)} ms of main-thread work`);
  report(`focus, nothing changed (${NOTES}): main thread`, focus, Math.max(idleBase, 0.1), "<= 20 ms");
} finally {
  for (const fn of afters.reverse()) await Promise.resolve(fn()).catch(() => undefined);
  await tiny.close();
  await fakes.stop();
}
