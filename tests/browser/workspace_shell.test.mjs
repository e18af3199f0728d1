// The signed-in main window in chromium against the program on the simulated platform: the
// sidebar and top bar, the first-model preparation against a model host that refuses, the tray
// and companion jumps, and the permissions setup checking the simulated microphone by itself.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { build, closedLoopbackOrigin, startWorkspaceFakes, waitFor, waitSignedIn } from "./support.mjs";

let fakes;
before(async () => {
  fakes = await startWorkspaceFakes();
});
after(() => fakes?.stop());

// A first model that cannot be fetched says so, in place of a preparation that never ends.
const DOWNLOAD_FAILED = "The speech model couldn’t be downloaded, so recording on this computer isn’t ready yet.";
const sentCommands = (page) => {
  const sent = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/ipc")) sent.push(JSON.parse(r.postData()));
  });
  return sent;
};
/**
 * Sends a back-end navigation until the page shows its effect. The shell hears navigations only
 * once its subscription is in place, and the back end keeps no event for a page that has not
 * subscribed yet; sending again is harmless, since each one only shows a section or the dialog.
 */
const navigateUntil = (send, shown, what) =>
  waitFor(async () => {
    assert.deepEqual(await send(), { ok: null });
    return shown();
  }, what);
const screenshot = (page, name) => {
  const dir = join(build, "browser");
  mkdirSync(dir, { recursive: true });
  return page.screenshot({ path: join(dir, name) });
};

test("the shell's frame, a first model that cannot be fetched, and the tray's Settings item", async (t) => {
  let sent;
  const s = await fakes.signedIn(t, {
    account: { email: "ada@clinic.test", password: "pw-ada-1!", uid: "ada", displayName: "Ada Lovelace" },
    config: { model_host: await closedLoopbackOrigin() },
    beforeOpen: (session) => void (sent = sentCommands(session.page)),
  });
  const { page } = s;
  const main = page.getByRole("navigation", { name: "Main navigation" });
  assert.deepEqual(await main.getByRole("button").allInnerTexts(), ["Home", "My notes"]);
  const prefs = page.getByRole("navigation", { name: "Preferences" });
  assert.deepEqual(await prefs.getByRole("button").allInnerTexts(), ["Help & shortcuts", "Settings"]);
  assert.equal(await main.getByRole("button", { name: "Home" }).getAttribute("aria-current"), "page");
  assert.match(await page.getByTitle("Account settings").innerText(), /^A\s*Ada Lovelace$/);
  assert.equal(await page.locator(".workspace-topbar__title").innerText(), "Home");

  const banner = page.getByRole("alert").filter({ hasText: DOWNLOAD_FAILED });
  await banner.waitFor();
  await banner.getByRole("button", { name: "Retry preparation" }).waitFor();
  const downloads = sent.filter((c) => c.cmd === "download_model");
  assert.deepEqual(downloads.map((c) => c.args), [{ modelId: "parakeet-tdt-0.6b-v3" }]);
  await screenshot(page, "workspace-home.png");

  // The tray's Settings item sends "general": the Settings section.
  await navigateUntil(
    () => s.sim("menu_click", { id: "settings" }),
    async () => (await page.locator(".workspace-topbar__title").innerText()) === "Settings",
    "the Settings title",
  );
  assert.equal(await prefs.getByRole("button", { name: "Settings" }).getAttribute("aria-current"), "page");
});

test("the setup dialog follows the simulated microphone, and a refused restart keeps no resume request", async (t) => {
  const s = await fakes.signedIn(t, { config: { model_host: await closedLoopbackOrigin() } });
  const { page } = s;
  // The preparation starts once the first check is done, which found the machine ready and so
  // left the dialog closed: from here only the navigation can open it.
  await page.getByRole("alert").filter({ hasText: DOWNLOAD_FAILED }).waitFor();
  const dialog = page.getByRole("dialog", { name: "Set up Corvale" });
  assert.equal(await dialog.count(), 0);
  assert.deepEqual(await s.sim("permissions", { microphone: "denied" }), { ok: null });
  await navigateUntil(
    () => s.invoke("open_companion_home", { section: "setup" }),
    async () => (await dialog.count()) > 0,
    "the setup dialog",
  );
  // Its check on opening reads the refusal.
  await dialog.getByText("A few quick permissions.").waitFor();
  const microphone = dialog.getByRole("listitem").filter({ hasText: "Hear your voice." });
  assert.equal(await microphone.getByText("Allowed").count(), 0);
  await screenshot(page, "workspace-setup.png");

  // Granted in the system's settings: the row turns by itself, within one re-check (1.5 s) and its answer.
  await s.sim("permissions", { microphone: "granted" });
  await microphone.getByText("Allowed").waitFor({ timeout: 2_000 });
  await dialog.getByText("Permission setup complete.").waitFor();

  await dialog.getByRole("button", { name: "Open settings for Microphone" }).click();
  const pane = await waitFor(async () => (await s.sim("opened")).ok?.at(-1)?.what, "the opened settings pane");
  assert.match(String(pane), /Privacy_Microphone/);
  await dialog.getByRole("button", { name: "Restart Corvale" }).click();
  await dialog.getByRole("alert").filter({ hasText: "Restart the development app from your terminal." }).waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("corvale-resume-permissions")), null);
  assert.equal(await dialog.getByRole("button", { name: "Restart Corvale" }).isEnabled(), true);

  // Escape closes it and gives the focus back to the page.
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => localStorage.getItem("corvale-setup-seen")), "true");
});

test("Tab runs sidebar, top bar, content; a reload keeps the sidebar and reopens an unfinished setup", async (t) => {
  const s = await fakes.signedIn(t, { remember: true, config: { model_host: await closedLoopbackOrigin() } });
  const { page } = s;
  const focusedName = () =>
    page.evaluate(() => {
      const el = document.activeElement;
      return el?.getAttribute("aria-label") || el?.getAttribute("title") || el?.textContent?.trim() || "";
    });
  // Wherever the focus starts, one round of Tab meets the sidebar, the top bar, then the content.
  await page.getByRole("alert").filter({ hasText: DOWNLOAD_FAILED }).waitFor();
  const order = [];
  for (let i = 0; i < 20; i += 1) {
    await page.keyboard.press("Tab");
    order.push(await focusedName());
  }
  const start = order.indexOf("Collapse sidebar");
  assert.ok(start >= 0, order.join(" | "));
  assert.deepEqual(order.slice(start, start + 9), [
    "Collapse sidebar",
    "Search notes",
    "Home",
    "My notes",
    "Help & shortcuts",
    "Settings",
    "Account settings",
    "New recording",
    "Retry preparation",
  ]);

  await page.getByRole("button", { name: "Collapse sidebar" }).click();
  await page.getByRole("button", { name: "Expand sidebar" }).waitFor();
  // A permission row acted on asks for the setup to come back after a relaunch.
  await page.evaluate(() => window.dispatchEvent(new Event("corvale-open-permissions")));
  const dialog = page.getByRole("dialog", { name: "Set up Corvale" });
  await dialog.getByRole("button", { name: "Open settings for Microphone" }).click();
  await waitFor(() => page.evaluate(() => localStorage.getItem("corvale-resume-permissions") === "true"), "the resume key");

  await page.reload();
  await waitSignedIn(page);
  await dialog.waitFor();
  await page.getByRole("button", { name: "Expand sidebar" }).waitFor();
  // Closing it this time clears the request.
  await dialog.getByRole("button", { name: "Continue to Corvale" }).click();
  await dialog.waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => localStorage.getItem("corvale-resume-permissions")), null);
});
