// The main page in a real browser against the real program on the simulated platform: it loads
// under the content-security policy, reaches the back end over the bridge, its socket may be
// opened, and nothing it does is blocked by the policy.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { build, startSession, waitFor } from "./support.mjs";

test("the main page talks to the program under its policy", async (t) => {
  const s = await startSession(t);
  const { page } = s;
  // Injected by the browser itself, so the page's policy does not apply to this script.
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) =>
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`),
    );
  });

  const response = await page.goto(s.mainUrl);
  assert.equal(response.status(), 200);
  assert.match(response.headers()["content-security-policy"], /^default-src 'none'; connect-src 'self' https:\/\//);
  assert.equal(await page.title(), "Corvale");

  // Signed out: the account store asked the back end to clear its session and the sign-in view shows.
  await page.getByText("Welcome to a little less admin.").waitFor();
  // The token left the visible address once the page kept it.
  assert.equal(new URL(page.url()).hash, "");

  // An event from the back end reaches a socket the page's policy lets it open.
  const heard = page.evaluate(
    ([token]) =>
      new Promise((resolve, reject) => {
        const ws = new WebSocket(`ws://${location.host}/events?label=main&token=${encodeURIComponent(token)}`);
        ws.onmessage = (e) => resolve(JSON.parse(e.data));
        ws.onerror = () => reject(new Error("socket refused"));
      }),
    [s.token],
  );
  const listenId = await s.invoke("plugin:event|listen", { event: "navigate-to-section", target: null });
  assert.equal(typeof listenId.ok, "number");
  const message = await waitFor(async () => {
    await s.invoke("plugin:event|emit", { event: "navigate-to-section", payload: "general" });
    return Promise.race([heard, new Promise((r) => setTimeout(() => r(null), 200))]);
  }, "the navigate-to-section event");
  assert.deepEqual([message.event, message.payload], ["navigate-to-section", "general"]);

  // The brand mark loaded (an image the policy would block shows no natural size).
  const mark = page.locator("img.brand-mark").first();
  assert.equal(await mark.getAttribute("alt"), "Corvale");
  assert.equal(await mark.evaluate((img) => img.naturalWidth), 256);

  const screenshots = join(build, "browser");
  mkdirSync(screenshots, { recursive: true });
  await page.screenshot({ path: join(screenshots, "main.png") });

  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  const blocked = s.consoleLines.filter((l) => /Content Security Policy|Refused to/i.test(l));
  assert.deepEqual(blocked, []);
  const errors = s.consoleLines.filter((l) => l.startsWith("error") || l.startsWith("pageerror"));
  assert.deepEqual(errors, []);
});
