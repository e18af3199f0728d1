// The Home view in chromium against the program on the simulated platform, signed in: a visit
// recorded from the card (a double click sends one start) becomes a note under "Recent notes";
// a denied microphone opens the setup instead; a new user gets the walkthrough, which practises
// with the real shortcut and a microphone preview; the Help page shows the stored shortcut and
// brings the overlay back.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { build, startFake, startWorkspaceFakes, waitFor, waitSignedIn, withTestModel } from "./support.mjs";

const TEMPLATE = "SOAP Note (Standard)";
let fakes;
let web;
let speech;

before(async () => {
  // The speech fixture spells nothing on the test networks; this copy carries their word markers.
  speech = join(build, "browser-home-speech.wav");
  execFileSync(join(build, "corvale-dictation-wav"), [speech]);
  fakes = await startWorkspaceFakes();
  web = await startFake("fake-web-backend");
  const r = await fetch(`${fakes.documents.url}/documents/${encodeURIComponent("defaultPrompts/soap")}`, {
    method: "PUT",
    body: JSON.stringify({ id: "soap", name: TEMPLATE, content: "", useCount: 1 }),
  });
  assert.equal(r.status, 200);
});
after(async () => {
  await web?.stop();
  await fakes?.stop();
});

const ok = (answer) => {
  assert.equal(answer.err, undefined, JSON.stringify(answer));
  return answer.ok;
};

/** Every command the page sends, with its arguments, in order. */
function recordCalls(page) {
  const calls = [];
  page.on("request", (r) => {
    if (!r.url().endsWith("/ipc")) return;
    const body = JSON.parse(r.postData());
    calls.push({ cmd: body.cmd, args: body.args });
  });
  return { all: calls, of: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args) };
}

/** Signed in with the microphone granted, Accessibility trusted and the page's calls recorded. */
async function signedIn(t, options = {}) {
  let calls;
  const s = await fakes.signedIn(t, {
    config: web.config,
    remember: true,
    walkthrough: options.walkthrough,
    async beforeOpen(s) {
      ok(await s.sim("permissions", { microphone: "granted", accessibility: true }));
      ok(await s.invoke("change_ai_scribe_enabled_setting", { enabled: true }));
      ok(await s.invoke("change_ai_scribe_default_template_setting", { template: TEMPLATE }));
      calls = recordCalls(s.page);
    },
  });
  return { ...s, calls };
}


const card = (s) => s.page.getByRole("region", { name: "Recording" });
const seconds = (text) => {
  const [m, sec] = text.split(":").map(Number);
  return m * 60 + sec;
};

test("a visit recorded from Home: one start for a double click, a growing timer, and its note in Recent notes", async (t) => {
  const s = await signedIn(t);
  try {
    await recordFromHome(s);
  } finally {
    // The program refuses to quit while a visit is open: a failed step must not hang the teardown.
    await s.invoke("cancel_operation");
  }
});

async function recordFromHome(s) {
  await withTestModel(s);
  await s.page.getByText("Your day, with less admin.").waitFor();
  await card(s).locator(".home-card__status", { hasText: "Ready" }).waitFor();
  await s.page.locator(".recording-dock", { hasText: "Ready when you are" }).waitFor();
  mkdirSync(join(build, "browser"), { recursive: true });
  await s.page.screenshot({ path: join(build, "browser", "home-ready.png") });

  ok(await s.sim("mic", { wav: speech }));
  await card(s).getByRole("button", { name: "Start recording" }).dblclick();
  await card(s).locator(".home-card__status", { hasText: "Recording" }).waitFor();
  assert.equal(s.calls.of("start_workspace_recording").length, 1);

  const timer = card(s).getByRole("timer", { name: "Recording duration" });
  const dockStatus = s.page.locator(".recording-dock__status");
  const first = seconds(await timer.innerText());
  await waitFor(async () => seconds(await timer.innerText()) >= first + 2, "the card's timer to grow");
  assert.match(await dockStatus.innerText(), /^\d{2,}:\d{2}$/);
  assert.ok(seconds(await dockStatus.innerText()) >= first + 1);
  await s.page.screenshot({ path: join(build, "browser", "home-recording.png") });

  await waitFor(async () => ok(await s.sim("mic_done", { timeout_ms: 50 })).done, "the end of the speech");
  const { operationId } = ok(await s.invoke("get_companion_snapshot"));
  assert.ok(operationId);
  await card(s).getByRole("button", { name: "Finish recording" }).click();
  await waitFor(() => s.calls.of("finish_visit").length > 0, "the finish");
  assert.deepEqual(s.calls.of("finish_visit"), [{ operationId }]);

  // A fresh account: the one generated note of "Recent notes" is this visit's.
  await s.page.locator(".recent-notes .note-row", { hasText: "Subjective" }).waitFor({ timeout: 120_000 });
  await card(s).getByRole("button", { name: "New recording" }).waitFor();
  await s.page.screenshot({ path: join(build, "browser", "home-complete.png") });
}

test("a reload during a visit shows it again, and Finish recording still ends it", async (t) => {
  const s = await signedIn(t);
  try {
    await withTestModel(s);
    ok(await s.sim("mic", { wav: speech }));
    ok(await s.invoke("start_workspace_recording"));
    const { operationId } = ok(await s.invoke("get_companion_snapshot"));
    await s.page.reload();
    await waitSignedIn(s.page);
    await card(s).locator(".home-card__status", { hasText: "Recording" }).waitFor();
    await s.page.locator(".recording-dock__finish:not([disabled])").waitFor();
    await card(s).getByRole("button", { name: "Finish recording" }).click();
    await waitFor(() => s.calls.of("finish_visit").length > 0, "the finish");
    assert.deepEqual(s.calls.of("finish_visit"), [{ operationId }]);
  } finally {
    await s.invoke("cancel_operation");
  }
});

test("with the microphone denied, Start opens the setup and sends nothing", async (t) => {
  const s = await signedIn(t);
  await withTestModel(s);
  // The card reads "Ready" before the first readiness check ends; a check that ended after the
  // denial below would open the setup by itself, over the button.
  await s.page.locator(".recording-dock", { hasText: "Ready when you are" }).waitFor();
  ok(await s.sim("permissions", { microphone: "denied", accessibility: true }));
  await card(s).getByRole("button", { name: "Start recording" }).click();
  await s.page.getByRole("dialog", { name: "Set up Corvale" }).waitFor();
  assert.equal(s.calls.of("start_workspace_recording").length, 0);
});

test("a new user's walkthrough rehearses with the real shortcut, and Skip guide remembers it", async (t) => {
  const s = await signedIn(t, { walkthrough: true });
  const dialog = s.page.getByRole("dialog", { name: "Corvale walkthrough" });
  await dialog.getByText("1 OF 3").waitFor();
  await dialog.getByText("Click a field. Speak. Finish.").waitFor();
  await waitFor(
    () => s.calls.of("set_companion_ready").some((a) => a.ready === false && a.rehearsing === true),
    "the rehearsing report",
  );
  await s.page.screenshot({ path: join(build, "browser", "walkthrough-step1.png") });

  const binding = ok(await s.invoke("get_settings")).bindings.transcribe.current_binding;
  ok(await s.sim("shortcut", { shortcut: binding, state: "Pressed" }));
  ok(await s.sim("shortcut", { shortcut: binding, state: "Released" }));
  await dialog.locator(".overlay-controls__title", { hasText: "Recording" }).waitFor();
  await waitFor(() => s.calls.of("start_mic_level_preview").length > 0, "the microphone preview");
  assert.equal(s.calls.of("start_mic_level_preview")[0].deviceName, "default");
  await s.page.screenshot({ path: join(build, "browser", "walkthrough-practice.png") });

  await dialog.getByRole("button", { name: "Skip guide" }).click();
  await dialog.waitFor({ state: "detached" });
  const marker = await s.page.evaluate((key) => localStorage.getItem(key), `corvale-walkthrough-v1:${s.account.uid}`);
  assert.equal(marker, "done");
  await waitFor(
    () => s.calls.of("set_companion_ready").at(-1)?.rehearsing === false,
    "the ready report after the walkthrough",
  );
});

test("the Help page shows the stored shortcut and Show Overlay makes the overlay always visible", async (t) => {
  const s = await signedIn(t);
  const binding = ok(await s.invoke("get_settings")).bindings.transcribe.current_binding;
  await s.page.getByRole("button", { name: "Help & shortcuts" }).click();
  const callout = s.page.locator(".help-callout__shortcut");
  await callout.waitFor();
  assert.equal(await callout.innerText(), `Your shortcut: ${binding}`);
  await s.page.screenshot({ path: join(build, "browser", "help.png"), fullPage: true });
  await s.page.getByRole("button", { name: "Show Overlay" }).click();
  await waitFor(() => s.calls.of("set_overlay_visibility").length > 0, "the overlay request");
  assert.deepEqual(s.calls.of("set_overlay_visibility"), [{ visibility: "always" }]);
  assert.equal(ok(await s.invoke("get_settings")).overlay_visibility, "always");
});
