// The overlay page in both windows against the program on the simulated platform: the panel's
// controls reach the companion, a visit runs from it on the test speech networks, the pill expands
// on a click but not after a drag, and a moved pill is remembered.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { build, installParakeet, startFake, startSession, waitFor } from "./support.mjs";

/** Opens a socket of the main window's label; `window.__section` then resolves with the first "navigate-to-section". */
function listenForSection(page, token) {
  return page.evaluate(
    ([t]) =>
      new Promise((opened, refused) => {
        const ws = new WebSocket(`ws://${location.host}/events?label=main&token=${encodeURIComponent(t)}`);
        window.__section = new Promise((resolve) => {
          ws.onmessage = (e) => {
            const m = JSON.parse(e.data);
            if (m.event === "navigate-to-section") resolve(m.payload);
          };
        });
        ws.onopen = () => opened();
        ws.onerror = () => refused(new Error("socket refused"));
      }),
    [token],
  );
}

const ok = (answer) => {
  assert.equal(answer.err, undefined, JSON.stringify(answer));
  return answer.ok;
};

test("the overlay's panel and pill drive the companion", async (t) => {
  const idp = await startFake("fake-identity");
  t.after(() => idp.stop());
  const s = await startSession(t, idp.config);
  const token = await (await fetch(idp.mint_url, { method: "POST", body: JSON.stringify({ sub: "overlay-user" }) })).text();
  ok(await s.invoke("set_current_user", { userId: "overlay-user", authToken: token }));
  ok(await s.invoke("set_companion_ready", { ready: true, rehearsing: false }));

  const panel = s.page;
  await panel.goto(`${s.url}/src/overlay/index.html?label=recording_controls#${s.token}`);
  const controls = panel.getByRole("region", { name: "Overlay controls" });
  await controls.waitFor();
  await panel.getByRole("group", { name: "Recording mode" }).waitFor();
  assert.equal(await panel.getByLabel("Recording duration").textContent(), "00:00");

  // No model chosen yet: the panel sends the clinician to the main window.
  await panel.getByText("Needs attention").waitFor();
  await panel.getByText("Preparing recording. Open Corvale to check progress.").waitFor();
  const listenId = ok(await s.invoke("plugin:event|listen", { event: "navigate-to-section", target: null }));
  assert.equal(typeof listenId, "number");
  await listenForSection(panel, s.token);
  await panel.getByRole("button", { name: "Open recording setup" }).click();
  const section = panel.evaluate(() =>
    Promise.race([
      window.__section,
      new Promise((_, late) => setTimeout(() => late(new Error("no navigate-to-section within 60 s")), 60_000)),
    ]),
  );
  assert.equal(await section, "home");

  await panel.getByRole("button", { name: "Dictation" }).click();
  await waitFor(async () => ok(await s.invoke("get_settings")).ai_scribe_enabled === false, "dictation mode");
  await waitFor(async () => (await panel.getByRole("button", { name: "Dictation" }).getAttribute("aria-pressed")) === "true", "the switch");
  await panel.getByRole("button", { name: "AI Scribe" }).click();
  await waitFor(async () => ok(await s.invoke("get_settings")).ai_scribe_enabled === true, "AI Scribe mode");

  // The pill: a click expands with the current revision; a drag of 8 px does not.
  const pillPage = await panel.context().newPage();
  await pillPage.goto(`${s.url}/src/overlay/index.html?label=recording_overlay#${s.token}`);
  const pill = pillPage.getByRole("button", { name: /^Corvale Overlay/ });
  await pill.waitFor();
  const box = await pill.boundingBox();
  const [cx, cy] = [box.x + box.width / 2, box.y + box.height / 2];
  const before = ok(await s.invoke("get_overlay_layout"));
  assert.equal(before.expanded, false);
  await pillPage.mouse.move(cx, cy);
  await pillPage.mouse.down();
  await pillPage.mouse.move(cx, cy + 8, { steps: 4 });
  await pillPage.mouse.up();
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(ok(await s.invoke("get_overlay_layout")).expanded, false);
  const current = ok(await s.invoke("get_overlay_layout")).revision;
  await pillPage.mouse.move(cx, cy);
  await pillPage.mouse.down();
  await pillPage.mouse.move(cx + 7, cy, { steps: 4 });
  await pillPage.mouse.up();
  const expanded = await waitFor(async () => {
    const l = ok(await s.invoke("get_overlay_layout"));
    return l.expanded ? l : null;
  }, "the expanded panel");
  assert.equal(expanded.revision, current + 1);
  await waitFor(async () => (await pill.getAttribute("aria-expanded")) === "true", "the pill's expanded flag");

  // A move of the pill window is remembered as the overlay location.
  ok(await s.sim("move_window", { label: "recording_overlay", x: 612, y: 344 }));
  await waitFor(async () => {
    const loc = ok(await s.invoke("get_settings")).overlay_location;
    return Array.isArray(loc) && loc[0] === 612 && loc[1] === 344;
  }, "the remembered position");

  // A visit from the panel with the test model.
  // Copied in now, so that the start above found no model; cancel_download reads the row from disk.
  installParakeet(s.dataDir);
  await s.invoke("cancel_download", { modelId: "parakeet-tdt-0.6b-v3" });
  ok(await s.invoke("set_active_model", { modelId: "parakeet-tdt-0.6b-v3" }));
  await panel.getByRole("button", { name: "Start recording" }).waitFor();
  ok(await s.sim("mic", { wav: join(build, "fixtures", "speech_16k.wav") }));
  await panel.getByRole("button", { name: "Start recording" }).click();
  await controls.getByRole("status").getByText("Recording", { exact: true }).waitFor();
  await waitFor(async () => (await panel.getByLabel("Recording duration").textContent()) !== "00:00", "a growing duration");
  await panel.getByRole("button", { name: "Pause visit" }).click();
  await controls.getByRole("status").getByText("Paused", { exact: true }).waitFor();
  await panel.getByRole("button", { name: "Resume visit" }).click();
  await controls.getByRole("status").getByText("Recording", { exact: true }).waitFor();
  await panel.getByRole("button", { name: "Finish recording" }).click();
  await waitFor(async () => {
    const phase = ok(await s.invoke("get_companion_snapshot")).phase;
    // Until the visit's text is made the program refuses to quit, as a clinician's quit would be.
    return !["starting", "recording", "paused", "transcribing", "generating"].includes(phase);
  }, "the visit's end");
  await panel.getByRole("button", { name: "Finish recording" }).waitFor({ state: "detached" });

  const shots = join(build, "browser");
  mkdirSync(shots, { recursive: true });
  await panel.screenshot({ path: join(shots, "overlay-controls.png") });
  const errors = [...s.consoleLines].filter((l) => l.startsWith("pageerror"));
  assert.deepEqual(errors, []);
});
