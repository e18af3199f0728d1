// Accounts at start-up in chromium: a session kept only in memory ends with the page, and a
// remembered one whose token cannot be refreshed fails honestly and recovers on Retry.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { currentUser, openSignedOut, signIn, startSignInFakes, waitSignedIn } from "./support.mjs";

let fakes;
before(async () => {
  fakes = await startSignInFakes();
});
after(() => fakes?.stop());

const open = (t) => openSignedOut(fakes, t);

test("without Remember me a reload forgets the account on both sides", async (t) => {
  await fakes.account({ email: "mo@clinic.test", password: "pw-mo-1!", uid: "mo", displayName: "Mo" });
  const s = await open(t);
  await signIn(s.page, "mo@clinic.test", "pw-mo-1!");
  await waitSignedIn(s.page);
  await s.page.reload();
  await s.page.getByText("Welcome to a little less admin.").waitFor();
  assert.equal(await currentUser(s), null);
});

test("a remembered account whose token refresh is held times out with Retry", async (t) => {
  await fakes.account({ email: "remy@clinic.test", password: "pw-remy-1!", uid: "remy", displayName: "Remy" });
  // Tokens this short count as expired at once, so every token request becomes a refresh.
  await fakes.tokens({ lifetime: 20 });
  t.after(() => fakes.tokens({ lifetime: 3600, hold_refresh: false }));
  const s = await open(t);
  await signIn(s.page, "remy@clinic.test", "pw-remy-1!", true);
  await waitSignedIn(s.page);

  // The identity client's own restore refreshes the token once; the store's request is held.
  await fakes.tokens({ hold_refresh: true, pass: 1 });
  await s.page.reload();
  await s.page.getByText("Connecting your account…").waitFor();
  // Ten seconds after the store asked for the token (longer only if the client's restore itself
  // met the hold and waited out its own 30 s network limit).
  const message = "Connecting your account timed out. Check your connection and retry.";
  await s.page.getByText(message).waitFor({ timeout: 90_000 });
  await s.page.getByRole("button", { name: "Retry" }).waitFor();

  await fakes.tokens({ hold_refresh: false });
  await s.page.getByRole("button", { name: "Retry" }).click();
  await waitSignedIn(s.page, 30_000);
  assert.equal(await currentUser(s), "remy");
});
