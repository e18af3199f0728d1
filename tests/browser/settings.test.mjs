// The settings page in chromium against the program on the simulated platform, signed in through
// the sign-in view: its tabs and the debug tab, the shortcut capture that always gives the global
// shortcut back, the personal dictionary, the offline password, the lock during a visit, the
// remembered window size, and one model download from the fake model host.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { build, closedLoopbackOrigin, selectTestModel, startFake, startWorkspaceFakes, waitFor } from "./support.mjs";

const ACTIVE = ["starting", "recording", "paused", "transcribing", "generating"];
let fakes;
let noModelHost;

before(async () => {
  mkdirSync(join(build, "browser"), { recursive: true });
  fakes = await startWorkspaceFakes();
  noModelHost = await closedLoopbackOrigin();
});
after(() => fakes?.stop());

const ok = (answer) => {
  assert.equal(answer.err, undefined, JSON.stringify(answer));
  return answer.ok;
};

/** The page's own calls of each command in `cmds`, as it sent them. */
function recordCalls(page, cmds) {
  const calls = Object.fromEntries(cmds.map((c) => [c, []]));
  page.on("request", (r) => {
    if (!r.url().endsWith("/ipc")) return;
    const body = JSON.parse(r.postData());
    if (body.cmd in calls) calls[body.cmd].push(body.args);
  });
  return calls;
}

async function openSettings(s) {
  await s.page.getByRole("navigation", { name: "Preferences" }).getByRole("button", { name: "Settings" }).click();
  await s.page.getByRole("tablist", { name: "Settings sections" }).waitFor();
}
const tabs = (page) => page.getByRole("tablist", { name: "Settings sections" }).getByRole("tab").allInnerTexts();
const shortcutButton = (page) => page.getByRole("button", { name: "Change recording shortcut" });

test("tabs, debug tab, shortcut capture, dictionary and offline password", async (t) => {
  let calls;
  const s = await fakes.signedIn(t, {
    config: { model_host: noModelHost },
    async beforeOpen(s) {
      calls = recordCalls(s.page, [
        "change_debug_mode_setting",
        "suspend_binding",
        "resume_binding",
        "change_binding",
        "update_custom_words",
        "setup_offline_password",
      ]);
    },
  });
  const { page } = s;
  await openSettings(s);
  assert.deepEqual(await tabs(page), ["Recording & notes", "Privacy & storage", "Appearance", "Account", "Advanced"]);

  await page.keyboard.press("Control+Shift+D");
  await page.getByRole("tab", { name: "Debug" }).click();
  assert.deepEqual(calls.change_debug_mode_setting, [{ enabled: true }]);
  const folder = ok(await s.invoke("get_app_dir_path"));
  await page.getByText("App Data Directory").waitFor();
  await page.getByText(folder, { exact: true }).waitFor();
  await page.screenshot({ path: join(build, "browser", "settings-debug.png"), fullPage: true });

  // Shift alone is refused by the back end; the old shortcut is shown and given back.
  await page.getByRole("tab", { name: "Recording & notes" }).click();
  const previous = ok(await s.invoke("get_settings")).bindings.transcribe.current_binding;
  await shortcutButton(page).click();
  await page.getByText("Press keys...").waitFor();
  assert.deepEqual(calls.suspend_binding, [{ id: "transcribe" }]);
  await page.screenshot({ path: join(build, "browser", "settings-recording.png"), fullPage: true });
  await page.keyboard.down("Shift");
  await page.keyboard.up("Shift");
  await page.getByText("Failed to set shortcut: ").waitFor();
  const toast = await page.locator(".toast__title", { hasText: "Failed to set shortcut: " }).innerText();
  const refused = calls.change_binding[0];
  assert.deepEqual(refused, { id: "transcribe", binding: "shift" });
  assert.equal(toast, "Failed to set shortcut: Shortcut must contain at least one non-modifier key");
  await waitFor(() => calls.resume_binding.length === 1, "the shortcut resumed");
  assert.equal(await shortcutButton(page).innerText(), previous);
  assert.equal(ok(await s.invoke("get_settings")).bindings.transcribe.current_binding, previous);

  // A capture left for another tab gives the shortcut back too.
  await shortcutButton(page).click();
  await page.getByText("Press keys...").waitFor();
  await page.getByRole("tab", { name: "Appearance" }).click();
  await waitFor(() => calls.resume_binding.length === 2, "the shortcut resumed after leaving the tab");
  assert.deepEqual(calls.resume_binding, [{ id: "transcribe" }, { id: "transcribe" }]);
  await page.screenshot({ path: join(build, "browser", "settings-appearance.png"), fullPage: true });

  await page.getByRole("tab", { name: "Recording & notes" }).click();
  await page.getByLabel("Add a custom word").fill("Adalimumab, adalimumab ,  ADALIMUMAB");
  await page.getByRole("button", { name: "Add", exact: true }).first().click();
  await page.getByRole("button", { name: "Remove Adalimumab" }).waitFor();
  assert.deepEqual(calls.update_custom_words, [{ words: ["Adalimumab"] }]);
  assert.equal(await page.locator("[aria-label^='Remove ']").count(), 1);

  await page.getByRole("tab", { name: "Privacy & storage" }).click();
  await page.getByRole("button", { name: "Set Up Password" }).click();
  await page.getByLabel("Password", { exact: true }).fill("abcdefg1");
  await page.getByLabel("Confirm Password", { exact: true }).fill("abcdefg1");
  await page.getByRole("button", { name: "Set Password" }).click();
  await page.getByText("Password must contain at least one symbol").waitFor();
  assert.deepEqual(calls.setup_offline_password, []);
  await page.getByLabel("Password", { exact: true }).fill("abcdefg1!");
  await page.getByLabel("Confirm Password", { exact: true }).fill("abcdefg1!");
  await page.getByRole("button", { name: "Set Password" }).click();
  await page.getByText("Status: Unlocked").waitFor();
  await page.screenshot({ path: join(build, "browser", "settings-privacy.png"), fullPage: true });
});

test("during a recording the recording tab is locked and sign-out is disabled", async (t) => {
  const s = await fakes.signedIn(t, {
    config: { model_host: noModelHost },
    async beforeOpen(s) {
      ok(await s.sim("permissions", { microphone: "granted", accessibility: true }));
      // A dictation ends without a note to generate.
      ok(await s.invoke("change_ai_scribe_enabled_setting", { enabled: false }));
    },
  });
  await selectTestModel(s);
  const binding = ok(await s.invoke("get_settings")).bindings.transcribe.current_binding;
  ok(await s.sim("shortcut", { shortcut: binding, state: "Pressed" }));
  ok(await s.sim("shortcut", { shortcut: binding, state: "Released" }));
  await waitFor(async () => ok(await s.invoke("get_companion_snapshot")).phase === "recording", "the recording");

  // The program refuses to quit while a visit records: the visit ends before the session does
  // (the session's own teardown runs first).
  try {
    const { page } = s;
    await openSettings(s);
    await page.getByText("Finish this visit to change recording settings. Pausing keeps the same visit open.").waitFor();
    assert.equal(await shortcutButton(page).isDisabled(), true);
    assert.equal(await page.getByRole("button", { name: "AI Scribe" }).isDisabled(), true);
    assert.equal(await page.getByRole("radio", { name: "Live" }).isDisabled(), true);
    await page.screenshot({ path: join(build, "browser", "settings-visit-lock.png"), fullPage: true });
    await page.getByRole("tab", { name: "Account" }).click();
    const signOut = page.getByRole("button", { name: "Sign out" });
    assert.equal(await signOut.isDisabled(), true);
    assert.equal(await signOut.getAttribute("title"), "Finish the current visit before signing out");
    assert.equal(await page.getByText("Finish this visit to change recording settings.").count(), 0);
  } finally {
    await s.sim("shortcut", { shortcut: binding, state: "Pressed" });
    await s.sim("shortcut", { shortcut: binding, state: "Released" });
    await waitFor(async () => !ACTIVE.includes(ok(await s.invoke("get_companion_snapshot")).phase), "the visit's end");
  }
});

test("the window opens at the remembered size, held to its floor", async (t) => {
  const s = await fakes.signedIn(t, {
    config: { model_host: noModelHost },
    async beforeOpen(s) {
      await s.page.addInitScript(() => {
        if (!sessionStorage.getItem("seeded")) {
          sessionStorage.setItem("seeded", "1");
          localStorage.setItem("corvale-window-size", JSON.stringify({ width: 600, height: 400 }));
        }
      });
    },
  });
  const main = await waitFor(async () => {
    const w = ok(await s.sim("windows")).find((x) => x.label === "main");
    return w && w.width === 720 && w.height === 560 ? w : null;
  }, "main at 720 by 560");
  assert.equal(main.height, 560);
});

test("a model downloads from the model host with progress and is then selected", async (t) => {
  const host = await startFake("fake-model-host", ["--size-kib", "8192"]);
  t.after(() => host.stop());
  let calls;
  const progress = [];
  const s = await fakes.signedIn(t, {
    config: host.config,
    async beforeOpen(s) {
      calls = recordCalls(s.page, ["download_model", "set_active_model"]);
      s.page.on("websocket", (ws) =>
        ws.on("framereceived", ({ payload }) => {
          if (typeof payload === "string" && payload.includes("model-download-progress")) progress.push(JSON.parse(payload));
        }),
      );
    },
  });
  const { page } = s;
  await openSettings(s);
  await page.getByRole("tab", { name: "Advanced" }).click();
  const status = page.getByRole("button", { name: "Transcription model" });
  await status.click();
  await page.getByRole("menuitem", { name: /Corvale Medium/ }).click();
  await waitFor(() => calls.set_active_model.some((a) => a.modelId === "medium"), "the downloaded model selected");
  assert.ok(calls.download_model.some((a) => a.modelId === "medium"));
  assert.ok(progress.length > 0, "progress reached the page");
  const info = ok(await s.invoke("get_model_info", { modelId: "medium" }));
  assert.equal(info.is_downloaded, true);
  await status.click();
  await page.getByRole("menuitem", { name: /Corvale Medium/ }).getByText("Available").waitFor();
  await page.screenshot({ path: join(build, "browser", "settings-models.png"), fullPage: true });
});
