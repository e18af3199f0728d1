// Smart Pull and Smart Push in chromium against the program on the simulated platform, signed in,
// with the fake web back end and a chart window "Patient A - Chart App" of the app "Chart App" laid
// out with the `ax_window` verb: a pull from Home attaches the chart context and tells the
// overlay; a push proposes each section for its field, fills the live fields (read back with
// `ax_element`) and reports them; a window without writable fields gets the guided copy; the note
// view and the overlay's requests open the same panel.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { fakeWebControl, ok, recordCalls, startFake, startWorkspaceFakes, waitFor, waitSignedIn } from "./support.mjs";

const PID = 5150;
const TITLE = "Patient A - Chart App";
const NOTE = "Chief Complaint: cough\nPlan: rest";
let fakes;
let web;

before(async () => {
  fakes = await startWorkspaceFakes();
  web = await startFake("fake-web-backend");
});
after(async () => {
  await web?.stop();
  await fakes?.stop();
});

const webRequests = async (path) => (await fakeWebControl(web, "GET", "/requests")).filter((r) => r.path === path);

/** The chart window: two labelled writable fields, or read-only text alone. */
const chartTree = (writable) => [
  { id: "heading", role: "AXHeading", value: "Visit of Patient A" },
  { id: "allergies", role: "AXStaticText", value: "Allergies: penicillin" },
  { id: "cc_label", role: "AXStaticText", value: "Chief Complaint" },
  writable
    ? { id: "cc", role: "AXTextField", value: "", settable: true, title_element: "cc_label" }
    : { id: "cc", role: "AXStaticText", value: "Cough since Monday" },
  { id: "plan_label", role: "AXStaticText", value: "Plan" },
  writable
    ? { id: "plan", role: "AXTextField", value: "", settable: true, title_element: "plan_label" }
    : { id: "plan", role: "AXStaticText", value: "Review in a week" },
];
const layChart = (s, writable = true) =>
  s.sim("ax_window", { pid: PID, app: "Chart App", title: TITLE, tree: chartTree(writable) }).then(ok);

/** Signed in with the fake web back end, the chart window laid out and the page's EMR calls recorded. */
async function signedIn(t, { writable = true, privacy = false } = {}) {
  let calls;
  const s = await fakes.signedIn(t, {
    config: web.config,
    remember: privacy,
    async beforeOpen(s) {
      await layChart(s, writable);
      // The permissions setup would cover the page: this machine has no model to get ready.
      await s.page.addInitScript(() => localStorage.setItem("corvale-setup-seen", "true"));
      calls = recordCalls(s.page, [
        "capture_emr_snapshot", "push_emr_fields", "notify_emr_context_status", "copy_markdown_formatted",
      ]);
    },
  });
  if (privacy) {
    // Privacy mode needs a signed-in user; the page reads the settings again when it loads.
    ok(await s.invoke("change_privacy_mode_enabled_setting", { enabled: true }));
    await s.page.reload();
    await waitSignedIn(s.page);
  }
  return { ...s, calls };
}

/** A local note, listed once the notes reload on the window's focus. */
async function addNote(s, title, content) {
  ok(await s.invoke("add_local_scribe", { title, content }));
  await s.page.evaluate(() => window.dispatchEvent(new Event("focus")));
}

const panel = (page) => page.getByRole("dialog", { name: "Smart Push to EMR" });

test("Smart Pull on Home attaches the chart context and tells the overlay", async (t) => {
  await fakeWebControl(web, "POST", "/script", {
    path: "/api/smart-pull", status: 200, body: { success: true, extractedContent: "n/a" },
  });
  t.after(() => fakeWebControl(web, "POST", "/script", { path: "/api/smart-pull" }));
  const s = await signedIn(t);
  const page = s.page;
  const before = (await webRequests("/api/smart-pull")).length;

  await page.getByRole("button", { name: "Smart Pull" }).click();
  const bar = page.locator(".chart-context-bar");
  await bar.waitFor();
  assert.equal(await bar.locator(".chart-context-bar__text").innerText(), "Chart context: Chart App · Patient A");
  assert.equal(await bar.getAttribute("title"), "Chart App - Patient A");

  const pulls = (await webRequests("/api/smart-pull")).slice(before);
  assert.equal(pulls.length, 1);
  const body = JSON.parse(pulls[0].body);
  assert.ok(body.pageContent.startsWith("<html><body><pre>Window: Chart App - "), body.pageContent);
  assert.ok(body.pageUrl.startsWith("desktop://chart-app/"), body.pageUrl);
  assert.equal(body.forceRefresh, true);
  assert.deepEqual(s.calls.notify_emr_context_status.at(-1), { attached: true, label: "Patient A", pulling: false, error: null });

  // "n/a" is no chart: the visible text is the context, and it can be reviewed, edited and cleared.
  await bar.getByRole("button", { name: "Review" }).click();
  const dialog = page.getByRole("dialog", { name: "Pulled chart context" });
  await dialog.waitFor();
  const text = dialog.getByLabel("Pulled chart context text");
  assert.match(await text.inputValue(), /Allergies: penicillin/);
  await page.screenshot({ path: `${process.env.CORVALE_BUILD_DIR}/browser/smart-pull-context.png` });
  await text.fill("Allergies: penicillin (rash)");
  await dialog.getByRole("button", { name: "Done" }).click();
  await bar.getByRole("button", { name: "Review" }).click();
  assert.equal(await dialog.getByLabel("Pulled chart context text").inputValue(), "Allergies: penicillin (rash)");
  await dialog.getByRole("button", { name: "Clear context" }).click();
  await bar.waitFor({ state: "detached" });
  assert.deepEqual(s.calls.notify_emr_context_status.at(-1), { attached: false, label: null, pulling: false, error: null });
});

test("Smart Push proposes each section for its field, fills the window and reports it", async (t) => {
  const s = await signedIn(t);
  const page = s.page;
  await addNote(s, "Cough visit", NOTE);
  const push = page.getByRole("button", { name: "Smart Push" });
  await waitFor(() => push.isEnabled(), "Smart Push to know the latest note");
  assert.equal(await push.getAttribute("title"), 'Smart Push "Cough visit" into your open EMR');
  await push.click();

  const dialog = panel(page);
  await dialog.getByLabel("Content for Chief Complaint").waitFor();
  assert.equal(await dialog.getByLabel("Content for Chief Complaint").inputValue(), "cough");
  assert.equal(await dialog.getByLabel("Content for Plan").inputValue(), "rest");
  assert.equal(await dialog.locator(".smart-push__target").innerText(), "Target: Chart App · Patient A");
  // The web back end mapped nothing (the fake answers no lines): the local matching took over.
  assert.equal((await webRequests("/api/chat/generate/inplace?stream=true")).length >= 1, true);
  await page.screenshot({ path: `${process.env.CORVALE_BUILD_DIR}/browser/smart-push-fields.png` });

  await dialog.getByRole("button", { name: "Push 2 fields" }).click();
  await dialog.getByText("2 fields filled in Chart App.").waitFor();
  const [sent] = s.calls.push_emr_fields;
  assert.equal(sent.expectedWindowTitle, TITLE);
  assert.deepEqual(sent.fills, [
    { fieldId: "cv_field_0", value: "cough", richText: false, replaceExisting: true },
    { fieldId: "cv_field_1", value: "rest", richText: false, replaceExisting: true },
  ]);
  assert.equal(ok(await s.sim("ax_element", { id: "cc" })).value, "cough");
  assert.equal(ok(await s.sim("ax_element", { id: "plan" })).value, "rest");
  assert.deepEqual(await dialog.locator(".smart-push__outcome").allInnerTexts(), ["Filled", "Filled"]);
  await page.screenshot({ path: `${process.env.CORVALE_BUILD_DIR}/browser/smart-push-done.png` });
  await dialog.getByRole("button", { name: "Done" }).click();
  await dialog.waitFor({ state: "detached" });
});

test("a window without writable fields gets the guided copy, section by section", async (t) => {
  const s = await signedIn(t, { writable: false });
  const page = s.page;
  await addNote(s, "Cough visit", NOTE);
  const push = page.getByRole("button", { name: "Smart Push" });
  await waitFor(() => push.isEnabled(), "Smart Push to know the latest note");
  await push.click();

  const dialog = panel(page);
  await dialog.getByText(
    "No writable accessibility fields were exposed by Chart App (common in Citrix, RDP, or custom canvases). Copy each section in order and paste directly into your EMR.",
  ).waitFor();
  const cards = dialog.locator(".smart-push__card");
  assert.deepEqual(await cards.locator("strong").allInnerTexts(), ["1. Chief Complaint", "2. Plan"]);
  await page.screenshot({ path: `${process.env.CORVALE_BUILD_DIR}/browser/smart-push-guided.png` });
  await cards.nth(0).getByRole("button", { name: "Copy section" }).click();
  await cards.nth(0).getByRole("button", { name: "Copied" }).waitFor();
  assert.deepEqual(s.calls.copy_markdown_formatted, [{ markdown: "cough" }]);
  assert.equal(await cards.nth(1).getAttribute("aria-current"), "step");
  assert.equal(ok(await s.sim("pasteboard")).plain, "cough");

  // Without the Accessibility permission the rescan fails, and the panel leads to the setup.
  ok(await s.sim("permissions", { accessibility: false }));
  await dialog.getByRole("button", { name: "Rescan" }).click();
  const alert = dialog.getByRole("alert");
  await alert.getByRole("button", { name: "Open setup" }).waitFor();
  assert.ok(!(await alert.innerText()).includes("ACCESSIBILITY_NOT_GRANTED"), await alert.innerText());
  await alert.getByRole("button", { name: "Open setup" }).click();
  await dialog.waitFor({ state: "detached" });
  await page.getByRole("dialog", { name: "Set up Corvale" }).waitFor();
});

test("the note view and the overlay's requests open the same panel, from the keyboard too", async (t) => {
  const s = await signedIn(t);
  const page = s.page;
  await addNote(s, "Cough visit", NOTE);
  const homePush = page.getByRole("button", { name: "Smart Push" });
  await waitFor(() => homePush.isEnabled(), "Home to know the note to push");

  // The overlay's Smart Push: the back end scans, the page pushes into that scan without another.
  ok(await s.invoke("request_overlay_smart_push"));
  const dialog = panel(page);
  await dialog.getByLabel("Content for Plan").waitFor();
  assert.deepEqual(s.calls.capture_emr_snapshot, []);
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });

  // The overlay's Smart Pull: the page extracts that scan.
  ok(await s.invoke("request_overlay_smart_pull"));
  await page.locator(".chart-context-bar").waitFor();
  assert.deepEqual(s.calls.capture_emr_snapshot, []);

  // The open note's Smart Push, driven by keys alone.
  await page.getByRole("navigation", { name: "Main navigation" }).getByRole("button", { name: "My notes" }).click();
  await page.locator("button.note-row", { hasText: "Cough visit" }).click();
  await page.screenshot({ path: `${process.env.CORVALE_BUILD_DIR}/browser/smart-push-note-view.png` });
  await page.getByRole("button", { name: "Smart Push" }).focus();
  await page.keyboard.press("Enter");
  await dialog.getByLabel("Content for Plan").waitFor();
  const order = [];
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press("Tab");
    order.push(await page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent?.trim()));
  }
  assert.ok(order.indexOf("Content for Chief Complaint") < order.indexOf("Content for Plan"), order.join(" | "));
  assert.ok(order.includes("Push 2 fields"), order.join(" | "));
  // Focus stays inside the dialog.
  assert.ok(await page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]')));
  await dialog.getByLabel("Content for Plan").fill("rest and fluids");
  await dialog.getByRole("button", { name: "Push 2 fields" }).press("Enter");
  await dialog.getByText("2 fields filled in Chart App.").waitFor();
  assert.equal(ok(await s.sim("ax_element", { id: "plan" })).value, "rest and fluids");
  await waitFor(() => s.calls.push_emr_fields.length === 1, "one push");
  assert.equal(s.calls.capture_emr_snapshot.length, 1);
});

test("in privacy mode Home and the note view offer neither Smart Pull nor Smart Push", async (t) => {
  const s = await signedIn(t, { privacy: true });
  const page = s.page;
  await addNote(s, "Cough visit", NOTE);
  await page.getByRole("button", { name: "Start recording" }).waitFor();
  await page.locator("button.note-row", { hasText: "Cough visit" }).click();
  await page.getByRole("button", { name: "Copy note" }).waitFor();
  assert.equal(await page.getByRole("button", { name: /Smart (Pull|Push)/ }).count(), 0);
  await page.getByRole("navigation", { name: "Main navigation" }).getByRole("button", { name: "Home" }).click();
  await page.getByRole("button", { name: "Start recording" }).waitFor();
  assert.equal(await page.getByRole("button", { name: /Smart (Pull|Push)/ }).count(), 0);
  assert.equal(await page.locator(".chart-context-bar").count(), 0);
});
