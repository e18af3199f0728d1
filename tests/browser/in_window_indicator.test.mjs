// With the floating overlay off, the main window itself shows what the recording is doing.
import { test } from "node:test";
import assert from "node:assert/strict";
import { currentUser, signIn, startSignInFakes, waitFor } from "./support.mjs";

test("the main window shows the overlay state while the overlay is off", async (t) => {
  const fakes = await startSignInFakes();
  t.after(() => fakes.stop());
  await fakes.account({ email: "ines@clinic.test", password: "correct horse", uid: "browser-user", displayName: "Ines" });
  const s = await fakes.session(t);
  assert.equal((await s.invoke("change_overlay_position_setting", { position: "none" })).err, undefined);
  await s.page.goto(s.mainUrl);
  await s.page.getByText("Welcome to a little less admin.").waitFor();
  await signIn(s.page, "ines@clinic.test", "correct horse");
  await waitFor(async () => (await currentUser(s)) === "browser-user", "the signed-in user");

  // The page's listeners are in place once it shows the signed-in layout; repeat until one lands.
  const indicator = s.page.locator(".in-window-indicator");
  await waitFor(async () => {
    await s.invoke("set_overlay_state", { state: "generating" });
    return (await indicator.count()) > 0;
  }, "the indicator");
  await s.page.getByText("Generating note...").waitFor();

  await s.invoke("set_overlay_state", { state: "inserted" });
  await indicator.getByText("Inserted", { exact: true }).waitFor();
  // The confirmation goes by itself (after 4 s; the page tests hold the exact timing).
  await indicator.waitFor({ state: "detached" });
});
