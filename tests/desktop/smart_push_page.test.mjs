// Smart Pull and Smart Push as a clinician meets them on the Linux desktop: build/corvale
// --platform linux on the session's display under a real window manager (openbox), its main page
// in chromium, signed in through the fake identity provider, with build/fake-text-app "Chart App"
// as the chart in front. The review of a pull reads the chart top down, each label before its
// value; a push with Append leaves the chart's text, a blank line and the note; a second click
// pushes nothing.
//   run_desktop_tests.sh node --test tests/desktop/smart_push_page.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { build, ok, recordCalls, startFake, startWorkspaceFakes, waitFor } from "../browser/support.mjs";

const NOTE = "Subjective: cough for three days\nPlan: rest and fluids";
const CHART_TEXT = "Plan: denies chest";
let fakes;
let web;
let wm;

/** The window manager owns the root window's focus once it answers for the screen. */
const wmRunning = () => {
  const r = spawnSync("/usr/bin/xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"], { encoding: "utf8" });
  return r.status === 0 && /window id #/.test(r.stdout);
};

before(async () => {
  wm = spawn("/usr/bin/openbox", [], { stdio: "ignore" });
  await waitFor(wmRunning, "openbox", 30_000);
  fakes = await startWorkspaceFakes();
  // It extracts nothing and maps nothing: the review shows the window's own text, the local
  // matching proposes the fields.
  web = await startFake("fake-web-backend");
});
after(async () => {
  await web?.stop();
  await fakes?.stop();
  wm?.kill("SIGTERM");
});

/** build/fake-text-app on the accessibility bus, with the lines it prints. */
async function startChart(t, title) {
  const env = { ...process.env };
  delete env.NO_AT_BRIDGE;  // the desktop script keeps the tests' own GTK off the bus; the chart belongs on it
  const app = spawn(join(build, "fake-text-app"), ["--title", title], { env, stdio: ["pipe", "pipe", "inherit"] });
  t.after(() => app.kill("SIGKILL"));
  const lines = [];
  createInterface({ input: app.stdout }).on("line", (line) => lines.push(JSON.parse(line)));
  await waitFor(() => lines.some((l) => l.ready), "the chart window");
  const field = (name) => lines.filter((l) => l.field === name).at(-1)?.text;
  return {
    lines,
    field,
    send: (command) => app.stdin.write(`${command}\n`),
    waitField: (name, text) => waitFor(() => field(name) === text, `the chart's ${name} to read ${JSON.stringify(text)}`),
  };
}

test("a pull reads the chart top down; an appended push lands once after the chart's text", async (t) => {
  const chart = await startChart(t, "Chart App");
  chart.send(`set notes ${CHART_TEXT}`);
  await chart.waitField("notes", CHART_TEXT);
  chart.send("focus name");

  let calls;
  const s = await fakes.signedIn(t, {
    platform: "linux",
    config: web.config,
    async beforeOpen(s) {
      await s.page.addInitScript(() => localStorage.setItem("corvale-setup-seen", "true"));
      calls = recordCalls(s.page, ["capture_emr_snapshot", "push_emr_fields"]);
    },
  });
  const page = s.page;
  // What the onboarding's Accessibility step does on this desktop.
  assert.equal(ok(await s.invoke("request_accessibility_trust")), true);

  // The chart registers on the accessibility bus a moment after it shows: pull until it is read.
  const bar = page.locator(".chart-context-bar");
  await waitFor(async () => {
    await page.getByRole("button", { name: "Smart Pull" }).click();
    await waitFor(async () => !(await page.getByRole("button", { name: "Pulling…" }).count()), "the pull to end");
    return (await bar.count()) > 0 && calls.capture_emr_snapshot.length > 0;
  }, "a pull of the chart");
  await bar.getByRole("button", { name: "Review" }).click();
  const review = page.getByRole("dialog", { name: "Pulled chart context" });
  const text = review.getByLabel("Pulled chart context text");
  await waitFor(async () => (await text.inputValue()).includes(CHART_TEXT), "the chart's text in the review");
  // The window's own order: the top field first, each label before its value; never the password.
  assert.equal(await text.inputValue(), `Name:\nSecret:\nNotes\n${CHART_TEXT}`);
  await page.screenshot({ path: join(build, "desktop-smart-pull-review.png") });
  await review.getByRole("button", { name: "Done" }).click();

  ok(await s.invoke("add_local_scribe", { title: "Cough visit", content: NOTE }));
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  const homePush = page.getByRole("button", { name: "Smart Push" });
  await waitFor(() => homePush.isEnabled(), "Smart Push to know the latest note");
  await homePush.click();
  const panel = page.getByRole("dialog", { name: "Smart Push to EMR" });
  const notes = panel.getByLabel("Content for Notes");
  await notes.waitFor();
  assert.deepEqual(await panel.locator(".smart-push__card strong").allInnerTexts(), ["Notes"]);
  // The chart's notes hold text: the note is appended unless Replace is chosen.
  assert.equal(await panel.getByRole("button", { name: "Append" }).getAttribute("aria-pressed"), "true");

  await panel.getByRole("button", { name: "Push 1 field" }).click();
  await panel.getByText("1 field filled in fake-text-app.").waitFor();
  await chart.waitField("notes", `${CHART_TEXT}\n\n${NOTE}`);
  await page.screenshot({ path: join(build, "desktop-smart-push-done.png") });

  // The second click: the button says what was done and takes no click.
  const done = panel.getByRole("button", { name: "Pushed 1 field" });
  assert.equal(await done.isDisabled(), true);
  await done.click({ force: true });
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(calls.push_emr_fields.length, 1);
  assert.equal(chart.field("notes"), `${CHART_TEXT}\n\n${NOTE}`);
});
