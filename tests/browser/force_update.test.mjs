// The version requirement in a real browser: the web back end (the fake release host) requires
// 0.6.10, so the whole main window becomes the update screen; no release is published, so the
// install fails and offers a retry.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { build, source, startFake, startSession } from "./support.mjs";

test("a minimum version above the running one shows the force-update screen", async (t) => {
  // A throwaway minisign key of the test fixtures.
  const pubkey = readFileSync(join(source, "tests/fixtures/updater/test.pub")).toString("base64");
  const fake = await startFake("fake-update-server", ["--pubkey", pubkey]);
  t.after(() => fake.stop());
  const route = (body) =>
    fetch(`${fake.url}/_fake/route`, { method: "POST", body: JSON.stringify(body) }).then((r) => r.json());
  await route({ path: "/api/version-requirements", status: 200, body: JSON.stringify({ minVersion: "0.6.10" }) });

  const s = await startSession(t, fake.config);
  const { page } = s;
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective));
  });
  await page.goto(s.mainUrl);

  const screen = page.getByRole("dialog");
  await screen.getByText("A fresh start is ready.").waitFor();
  await screen.getByText("Please update to version 0.6.10 to continue using Corvale.").waitFor();
  await screen.getByText("The app will restart automatically after the update is installed.").waitFor();
  // Both endpoints answer 404: nothing to install.
  await screen.getByText("Failed to download update. Please check your internet connection and try again.").waitFor();
  const retry = screen.getByRole("button", { name: "Retry Update" });
  assert.equal(await retry.isEnabled(), true);

  const asked = await fetch(`${fake.url}/_fake/requests`).then((r) => r.json());
  assert.deepEqual(asked.slice(0, 3), ["/api/version-requirements", "/desktop/latest.json", "/latest.json"]);

  // The retry asks again.
  await retry.click();
  await screen.getByRole("button", { name: "Retry Update" }).waitFor();
  const again = await fetch(`${fake.url}/_fake/requests`).then((r) => r.json());
  assert.ok(again.length >= 5, JSON.stringify(again));

  const screenshots = join(build, "browser");
  mkdirSync(screenshots, { recursive: true });
  await page.screenshot({ path: join(screenshots, "force-update.png") });
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
});
