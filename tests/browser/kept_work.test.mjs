// The places where the main window could lose the clinician's work, in chromium against the
// program on the simulated platform, signed in: notes that blanked or froze the window, the keys
// the shortcut editor records, removing one custom word of 5,000, "Dismiss message" on a message
// of the back end, the in-window indicator beside "New recording", and a dialog opened over another.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { build, closedLoopbackOrigin, ok, recordCalls, startWorkspaceFakes, waitFor, waitSignedIn, withTestModel } from "./support.mjs";

let fakes;
let noModelHost;

before(async () => {
  mkdirSync(join(build, "browser"), { recursive: true });
  fakes = await startWorkspaceFakes();
  noModelHost = await closedLoopbackOrigin();
});
after(() => fakes?.stop());

const screenshot = (page, name) => page.screenshot({ path: join(build, "browser", name) });
const nav = (page) => page.getByRole("navigation", { name: "Main navigation" });
const title = (page) => page.locator(".workspace-topbar__title").innerText();
const row = (page, name) => page.locator("button.note-row", { hasText: name });
const pageErrors = (s) => s.consoleLines.filter((l) => l.startsWith("pageerror:"));


test("a note of 2,000 nested quotes and a 150 KB note of emphasis markers open, and the window stays", async (t) => {
  const s = await fakes.signedIn(t, { config: { model_host: noModelHost } });
  const { page } = s;
  // 2,000 quote markers threw "Maximum call stack size exceeded" and unmounted the whole window;
  // "_a*" 50,000 times held the main thread past two minutes.
  ok(await s.invoke("add_local_scribe", { title: "Deep quotes", content: `${">".repeat(2000)} the deepest line` }));
  ok(await s.invoke("add_local_scribe", { title: "Emphasis run", content: "_a*".repeat(50_000) }));
  await nav(page).getByRole("button", { name: "My notes" }).click();
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));

  await row(page, "Deep quotes").click();
  // The quotes past the nesting limit are shown as their text.
  await page.locator(".note-plain", { hasText: "the deepest line" }).waitFor();
  assert.equal(await page.locator(".note-view__notice").count(), 0);
  await screenshot(page, "kept-work-deep-quotes.png");
  await nav(page).getByRole("button", { name: "Home" }).click();
  await waitFor(async () => (await title(page)) === "Home", "the Home title");

  await nav(page).getByRole("button", { name: "My notes" }).click();
  const opened = Date.now();
  await row(page, "Emphasis run").click();
  await page.getByText("This note is too long to format, so it is shown as plain text.").waitFor();
  // Bounded by the click's own wait; the renderer's timing is held by the page tests.
  assert.ok(Date.now() - opened < 30_000, `the note took ${Date.now() - opened} ms`);
  await page.getByRole("button", { name: "Edit note" }).waitFor();
  await nav(page).getByRole("button", { name: "Home" }).click();
  await waitFor(async () => (await title(page)) === "Home", "the Home title");
  assert.deepEqual(pageErrors(s), []);
});

test("keys pressed for the shortcut editor stay in it, and its messages name keys as printed", async (t) => {
  let calls;
  const s = await fakes.signedIn(t, {
    config: { model_host: noModelHost },
    beforeOpen: (session) => void (calls = recordCalls(session.page, ["change_binding", "change_debug_mode_setting"])),
  });
  const { page } = s;
  await page.getByRole("navigation", { name: "Preferences" }).getByRole("button", { name: "Settings" }).click();
  await page.getByRole("tablist", { name: "Settings sections" }).waitFor();
  const editor = page.getByRole("button", { name: "Change recording shortcut" });
  const stored = async () => ok(await s.invoke("get_settings")).bindings.transcribe.current_binding;

  // Ctrl+Shift+K is the window's "search notes"; while the editor listens it is a shortcut to store.
  await editor.click();
  await page.getByText("Press keys...").waitFor();
  await page.keyboard.press("Control+Shift+K");
  await waitFor(async () => (await stored()) === "ctrl+shift+k", "ctrl+shift+k stored");
  assert.equal(await title(page), "Settings");

  // Ctrl+Shift+D is the window's debug switch: stored, and debug mode stays off.
  await editor.click();
  await page.getByText("Press keys...").waitFor();
  await page.keyboard.press("Control+Shift+D");
  await waitFor(async () => (await stored()) === "ctrl+shift+d", "ctrl+shift+d stored");
  assert.deepEqual(calls.change_debug_mode_setting, []);
  assert.equal(ok(await s.invoke("get_settings")).debug_mode, false);
  assert.equal(await page.getByRole("tab", { name: "Debug" }).count(), 0);
  assert.equal(await title(page), "Settings");

  // Two letters held together: the back end refuses them and says which, as printed.
  await editor.click();
  await page.getByText("Press keys...").waitFor();
  await page.keyboard.down("a");
  await page.keyboard.down("b");
  await page.keyboard.up("b");
  await page.keyboard.up("a");
  const toast = page.locator(".toast__title", { hasText: "Failed to set shortcut: " });
  await toast.waitFor();
  const text = await toast.innerText();
  assert.match(text, /'A' and 'B'/);
  assert.doesNotMatch(text, /Key[AB]/);
  assert.equal(await stored(), "ctrl+shift+d");
  // The refused text was sent, then the previous one put back.
  assert.deepEqual(calls.change_binding.slice(-2), [
    { id: "transcribe", binding: "a+b" },
    { id: "transcribe", binding: "ctrl+shift+d" },
  ]);
  await screenshot(page, "kept-work-shortcut.png");
});

test("removing one custom word of 5,000 keeps the other 4,999", async (t) => {
  const words = Array.from({ length: 5000 }, (_, i) => `w${i + 1}`);
  const s = await fakes.signedIn(t, {
    config: { model_host: noModelHost },
    beforeOpen: async (session) => ok(await session.invoke("update_custom_words", { words })),
  });
  const { page } = s;
  await page.getByRole("navigation", { name: "Preferences" }).getByRole("button", { name: "Settings" }).click();
  await page.getByRole("tablist", { name: "Settings sections" }).waitFor();
  await page.getByRole("button", { name: "Remove w5000", exact: true }).waitFor();
  assert.equal(await page.locator("[aria-label^='Remove w']").count(), 5000);

  await page.getByRole("button", { name: "Remove w2500", exact: true }).click();
  const kept = await waitFor(async () => {
    const list = ok(await s.invoke("get_settings")).custom_words;
    return list.length !== 5000 ? list : null;
  }, "the shorter list");
  assert.deepEqual(kept, words.filter((w) => w !== "w2500"));
  await page.getByRole("button", { name: "Remove w2500", exact: true }).waitFor({ state: "detached" });
  assert.equal(await page.locator("[aria-label^='Remove w']").count(), 4999);
});

test("Dismiss message clears a message of the back end, and it stays gone", async (t) => {
  const s = await fakes.signedIn(t, {
    config: { model_host: noModelHost },
    remember: true,
    beforeOpen: (session) => session.sim("permissions", { microphone: "granted", accessibility: true }),
  });
  const { page } = s;
  await withTestModel(s);
  try {
    ok(await s.invoke("start_workspace_recording"));
    // Its own "recording" report clears older messages: the message comes after it.
    await waitFor(async () => ok(await s.invoke("get_companion_snapshot")).phase === "recording", "the recording");
    // The recording's context: the session's generations with the visit's operation id.
    const { operationId } = ok(await s.invoke("get_companion_snapshot"));
    const context = { ...ok(await s.invoke("get_operation_context")), operationId };
    const message = "The note could not be pasted into the chart.";
    ok(await s.invoke("report_recording_error", { context, message }));
    const banner = page.locator(".workspace-banner", { hasText: message });
    await waitFor(async () => {
      // The page hears the snapshot once its listener is in place; the window's focus reads it again.
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      return (await banner.count()) > 0;
    }, "the back end's message");
    assert.equal(ok(await s.invoke("get_companion_snapshot")).outputError, message);

    await banner.getByRole("button", { name: "Dismiss message" }).click();
    await banner.waitFor({ state: "detached" });
    assert.equal(ok(await s.invoke("get_companion_snapshot")).outputError, null);
    // A later read of the back end does not bring it back.
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.reload();
    await waitSignedIn(page);
    await page.getByText("Your day, with less admin.").waitFor();
    assert.equal(await page.locator(".workspace-banner", { hasText: message }).count(), 0);
  } finally {
    await s.invoke("cancel_operation");
  }
});

test("the in-window indicator has its own place: a real click on New recording starts one", async (t) => {
  const s = await fakes.signedIn(t, {
    config: { model_host: noModelHost },
    remember: true,
    async beforeOpen(session) {
      ok(await session.sim("permissions", { microphone: "granted", accessibility: true }));
      ok(await session.invoke("change_overlay_position_setting", { position: "none" }));
    },
  });
  const { page } = s;
  await withTestModel(s);
  const indicator = page.locator(".in-window-indicator");
  await waitFor(async () => {
    await s.invoke("set_overlay_state", { state: "recording" });
    return (await indicator.count()) > 0;
  }, "the indicator");
  const button = page.getByRole("button", { name: "New recording", exact: true });
  const [a, b] = [await indicator.boundingBox(), await button.boundingBox()];
  const apart = a.x + a.width <= b.x || b.x + b.width <= a.x || a.y + a.height <= b.y || b.y + b.height <= a.y;
  assert.ok(apart, `the indicator ${JSON.stringify(a)} covers the button ${JSON.stringify(b)}`);
  await screenshot(page, "kept-work-indicator.png");

  // "unavailable" has no words to show: no box is left behind.
  await s.invoke("set_overlay_state", { state: "unavailable" });
  await indicator.waitFor({ state: "detached" });

  try {
    // Playwright's click lands only on an element that receives the pointer at its centre.
    await button.click();
    await waitFor(async () => ok(await s.invoke("get_companion_snapshot")).phase === "recording", "the recording");
  } finally {
    await s.invoke("cancel_operation");
  }
});

test("a dialog opened over Unlock local notes is drawn on top and holds the focus", async (t) => {
  const s = await fakes.signedIn(t, { config: { model_host: noModelHost } });
  const { page } = s;
  ok(await s.invoke("setup_offline_password", { password: "Ward-pass1!", passwordConfirm: "Ward-pass1!" }));
  ok(await s.invoke("lock_offline_session"));
  await nav(page).getByRole("button", { name: "My notes" }).click();
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await page.getByRole("button", { name: "Unlock your local notes" }).click();
  const unlock = page.getByRole("dialog", { name: "Unlock local notes" });
  await unlock.getByRole("heading", { name: "Unlock Data" }).waitFor();

  // The back end's "setup" navigation (the companion's, the tray's) opens the permissions setup.
  const setup = page.getByRole("dialog", { name: "Set up Corvale" });
  await waitFor(async () => {
    ok(await s.invoke("open_companion_home", { section: "setup" }));
    return (await setup.count()) > 0;
  }, "the setup dialog");
  await setup.getByRole("button", { name: "Continue to Corvale" }).waitFor();
  await screenshot(page, "kept-work-two-dialogs.png");
  const onTop = await page.evaluate(() => {
    const frames = [...document.querySelectorAll("[role='dialog']")];
    const top = frames.find((f) => f.getAttribute("aria-label") === "Set up Corvale");
    const box = top.getBoundingClientRect();
    const hit = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);
    return { hit: top.contains(hit), focus: top.contains(document.activeElement) };
  });
  assert.deepEqual(onTop, { hit: true, focus: true });
  // Tab stays in the newest dialog, and Escape closes only it.
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement?.closest("[role='dialog']")?.getAttribute("aria-label")), "Set up Corvale");
  await page.keyboard.press("Escape");
  await setup.waitFor({ state: "detached" });
  await unlock.getByRole("heading", { name: "Unlock Data" }).waitFor();
});
