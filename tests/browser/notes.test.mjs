// My notes in chromium against the program on the simulated platform, signed in through the
// sign-in view with the fake identity provider and the fake document service: a local note listed,
// opened and saved through the back end; a cloud conversation written by `openssl enc` listed,
// edited and written back in the same format; another device's change never overwritten; and
// local notes locked behind the offline password until it is typed.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { startWorkspaceFakes, waitFor } from "./support.mjs";

const UID = "nurse";
const PATH = `users/${UID}/conversations/c1`;
let fakes;

before(async () => {
  fakes = await startWorkspaceFakes();
});
after(() => fakes?.stop());

let sessions = 0;
/** Signed in as `nurse` (one identity account per session, each with its own data folder). */
function signedIn(t) {
  sessions += 1;
  const account = { email: `nurse${sessions}@clinic.test`, password: "pw-nurse-1!", uid: UID, displayName: "Nurse Joy" };
  return fakes.signedIn(t, sessions === 1 ? { account } : { account: { ...account, uid: `${UID}-${sessions}` } });
}

const openssl = (args, input) =>
  execFileSync("openssl", ["enc", "-aes-256-cbc", "-md", "md5", "-pass", `pass:${UID}`, "-base64", ...args], {
    input,
    stdio: ["pipe", "pipe", "ignore"],
  }).toString();
const seal = (record) => openssl([], JSON.stringify(record));
const open = (encrypted) => JSON.parse(openssl(["-d", "-A"], encrypted.replace(/\s+/g, "")));

async function putConversation(record) {
  const doc = {
    encrypted: seal(record),
    id: record.id,
    created: record.created,
    updated: record.updated,
    archived: false,
    folderId: null,
    draft: false,
    itemType: null,
    group: "me",
    type: "data",
  };
  const r = await fetch(`${fakes.documents.url}/documents/${encodeURIComponent(PATH)}`, { method: "PUT", body: JSON.stringify(doc) });
  assert.equal(r.status, 200);
  return doc;
}
const storedConversation = async () => (await fetch(`${fakes.documents.url}/documents/${encodeURIComponent(PATH)}`)).json();
const lastAssistant = (record) => record.messages.filter((m) => m.role === "assistant").at(-1).content;

/** The page's own calls of `cmd`, as it sent them. */
function recordCalls(page, cmd) {
  const calls = [];
  page.on("request", (r) => {
    if (!r.url().endsWith("/ipc")) return;
    const body = JSON.parse(r.postData());
    if (body.cmd === cmd) calls.push(body.args);
  });
  return calls;
}

const row = (page, title) => page.locator("button.note-row", { hasText: title });
const focusWindow = (page) => page.evaluate(() => window.dispatchEvent(new Event("focus")));

test("local and cloud notes are listed, opened, edited and saved; another device's change is not overwritten", async (t) => {
  const now = new Date().toISOString();
  await putConversation({
    id: "c1",
    name: "Knee review",
    created: now,
    updated: now,
    type: "data",
    messages: [{ role: "assistant", content: "Old plan", created: now, streaming: false, completed: true }],
  });
  const s = await signedIn(t);
  const page = s.page;
  const added = await s.invoke("add_local_scribe", { title: "Clinic letter", content: "# Plan\n\nRest and fluids" });
  assert.equal(typeof added.ok, "number");
  await page.getByRole("navigation", { name: "Main navigation" }).getByRole("button", { name: "My notes" }).click();
  await focusWindow(page);

  const local = row(page, "Clinic letter");
  await local.waitFor();
  assert.equal(await local.locator(".note-row__source").getAttribute("title"), "On this device");
  const headings = await page.locator(".note-rows__day h3").allTextContents();
  assert.deepEqual(headings, ["Today"]);
  const cloud = row(page, "Knee review");
  await cloud.waitFor();
  assert.equal(await cloud.locator(".note-row__source").getAttribute("title"), "Synced");

  // The local note: opened, edited, saved through the back end with a numeric id.
  const updates = recordCalls(page, "update_local_scribe");
  await local.click();
  await page.getByRole("heading", { name: "Plan" }).waitFor();
  await page.getByRole("button", { name: "Edit note" }).click();
  await page.getByLabel("Note content").fill("# Plan\n\nRest, fluids and a review in a week");
  await page.getByRole("button", { name: "Save changes" }).click();
  await page.getByRole("button", { name: "Edit note" }).waitFor();
  assert.equal(updates.length, 1);
  assert.equal(typeof updates[0].id, "number");
  const entries = (await s.invoke("get_local_scribes", { expectedUserId: UID })).ok;
  assert.equal(entries.find((e) => e.id === updates[0].id).content, "# Plan\n\nRest, fluids and a review in a week");

  // The cloud note: written back encrypted, readable by `openssl enc -d`.
  await page.getByRole("button", { name: "My notes" }).first().click();
  await cloud.click();
  await page.getByRole("button", { name: "Edit note" }).click();
  await page.getByLabel("Note content").fill("New plan: physiotherapy twice a week");
  await page.getByRole("button", { name: "Save changes" }).click();
  await page.getByRole("button", { name: "Edit note" }).waitFor();
  const saved = await storedConversation();
  assert.equal(lastAssistant(open(saved.encrypted)), "New plan: physiotherapy twice a week");
  assert.equal(open(saved.encrypted).name, "Knee review");

  // Another device replaces the note while it is being edited: the save refuses.
  await page.getByRole("button", { name: "Edit note" }).click();
  await page.getByLabel("Note content").fill("An edit that must not land");
  const later = new Date(Date.now() + 60_000).toISOString();
  const theirs = await putConversation({ id: "c1", name: "Knee review", created: now, updated: later, type: "data",
    messages: [{ role: "assistant", content: "The other device's plan" }] });
  await page.getByRole("button", { name: "Save changes" }).click();
  await page.getByText("This note changed on another device. Reopen it before editing.").waitFor();
  assert.deepEqual(await storedConversation(), theirs);
  assert.equal(await page.getByLabel("Note content").inputValue(), "An edit that must not land");
});

test("locked local notes open with the offline password", async (t) => {
  const s = await signedIn(t);
  const page = s.page;
  await s.invoke("add_local_scribe", { title: "Ward round", content: "Obs stable" });
  assert.deepEqual(await s.invoke("setup_offline_password", { password: "Ward-pass1!", passwordConfirm: "Ward-pass1!" }), { ok: null });
  assert.deepEqual(await s.invoke("lock_offline_session"), { ok: null });
  await page.getByRole("navigation", { name: "Main navigation" }).getByRole("button", { name: "My notes" }).click();
  await focusWindow(page);

  await page.getByRole("button", { name: "Unlock your local notes" }).click();
  const dialog = page.getByRole("dialog", { name: "Unlock local notes" });
  await dialog.getByRole("heading", { name: "Unlock Data" }).waitFor();
  await dialog.getByLabel("Password", { exact: true }).fill("not-the-password1!");
  await dialog.getByRole("button", { name: "Unlock", exact: true }).click();
  await dialog.getByText("Invalid password").waitFor();
  await dialog.getByLabel("Password", { exact: true }).fill("Ward-pass1!");
  await dialog.getByRole("button", { name: "Unlock", exact: true }).click();
  await row(page, "Ward round").waitFor();
  await waitFor(async () => (await page.getByRole("button", { name: "Unlock your local notes" }).count()) === 0, "the nudge to go");
});
