// Signing in and out in chromium, through the real identity client, against the program on the
// simulated platform with the fake identity provider and the fake sign-in back end.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { accountButtonText, currentUser, openSignedOut, signIn, startSignInFakes, waitFor, waitSignedIn } from "./support.mjs";

let fakes;
before(async () => {
  fakes = await startSignInFakes();
});
after(() => fakes?.stop());

const open = (t) => openSignedOut(fakes, t);

test("a password account signs in, and signing out returns to the sign-in view", async (t) => {
  await fakes.account({ email: "ada@clinic.test", password: "correct horse", uid: "ada", displayName: "Ada" });
  const s = await open(t);
  // Ada has seen the walkthrough: its dialog would cover the account button.
  await s.page.evaluate(() => localStorage.setItem("corvale-walkthrough-v1:ada", "done"));
  await signIn(s.page, "ada@clinic.test", "wrong");
  await s.page.getByRole("alert").waitFor();
  assert.equal(await s.page.getByRole("alert").textContent(), "The email address or password is incorrect.");

  await signIn(s.page, "ada@clinic.test", "correct horse");
  await waitSignedIn(s.page);
  assert.match(await accountButtonText(s.page), /Ada$/);
  assert.equal(await currentUser(s), "ada");

  const sent = [];
  s.page.on("request", (r) => r.url().endsWith("/ipc") && sent.push(JSON.parse(r.postData()).cmd));
  await s.page.getByTitle("Account settings").click();
  await s.page.getByRole("button", { name: "Sign out" }).click();
  await s.page.getByText("Welcome to a little less admin.").waitFor();
  assert.deepEqual(
    sent.filter((c) => c.endsWith("logout") || c === "clear_current_user"),
    ["begin_logout", "commit_logout", "clear_current_user"],
  );
  assert.equal(await currentUser(s), null);
  // The two-phase sign-out left the session signed out, not half-way.
  assert.deepEqual((await s.invoke("resume_logout")).ok, null);
});

test("an authenticator account passes the six-digit challenge", async (t) => {
  const secret = "grace-totp-secret-0001";
  await fakes.account({ email: "grace@clinic.test", password: "pw-grace-1!", uid: "grace", displayName: "Grace", totpSecret: secret });
  const s = await open(t);
  await signIn(s.page, "grace@clinic.test", "pw-grace-1!");
  await s.page.getByText("Enter verification code").waitFor();
  const code = s.page.getByLabel("6-digit verification code");
  const verify = s.page.getByRole("button", { name: "Verify", exact: true });
  await code.pressSequentially("12a 34 5");
  assert.equal(await code.inputValue(), "12345");
  assert.equal(await verify.isDisabled(), true);
  // A pasted text keeps its first six digits, however long it is.
  await code.fill("");
  await code.focus();
  await s.page.keyboard.insertText("ab 1234567");
  assert.equal(await code.inputValue(), "123456");

  await code.fill("");
  await code.pressSequentially(fakes.totp(secret));
  await verify.click();
  await waitSignedIn(s.page);
  assert.equal(await currentUser(s), "grace");
});

test("the browser road opens the sign-in address, can be cancelled, and signs in", async (t) => {
  const s = await open(t);
  const opened = async () => (await s.sim("opened")).ok ?? [];
  const before = (await opened()).length;

  // The cancelled sign-in's own answer arrives after Cancel: wait for it before looking for an error.
  const firstAnswer = s.page.waitForResponse(
    (r) => r.url().endsWith("/ipc") && JSON.parse(r.request().postData()).cmd === "start_browser_signin",
  );
  await s.page.getByRole("button", { name: "Sign in with browser (MFA or SSO)" }).click();
  await s.page.getByText("Finish signing in in your browser.").waitFor();
  const first = await waitFor(async () => (await opened())[before]?.what, "the opened sign-in address");
  assert.ok(first.startsWith(`${fakes.exchange.url}/auth/desktop-signin?port=`), first);
  await s.page.getByRole("button", { name: "Cancel" }).click();
  assert.match(JSON.stringify(await (await firstAnswer).json()), /Browser sign-in was cancelled\./);
  await s.page.getByRole("button", { name: "Sign in with browser (MFA or SSO)" }).waitFor();
  // One more round trip through the page lets it handle the answer it has received.
  await s.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  assert.equal(await s.page.getByRole("alert").count(), 0);

  await s.page.getByRole("button", { name: "Sign in with browser (MFA or SSO)" }).click();
  const second = await waitFor(async () => (await opened())[before + 1]?.what, "the second sign-in address");
  // The user finishes in the browser: the fake's page sends it back to the loopback listener.
  const back = await fetch(second);
  assert.equal(back.status, 200);
  await waitSignedIn(s.page);
  assert.equal(await currentUser(s), "browser-user");
});

