// @vitest-environment happy-dom
import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { CommandError } from "../bridge/commandError";
import { buttonIn, labelled, pressKey, settle, typeInto } from "../testing/dom";
import { mountPerTest } from "../testing/mount";

const invoke = vi.fn(async (_cmd: string, _args?: unknown): Promise<unknown> => null);
vi.mock("../bridge/invoke", () => ({ invoke: (...a: [string, unknown]) => invoke(...a) }));

import { OfflinePasswordSetting } from "./OfflinePasswordSetting";
import { OfflinePasswordSetupDialog } from "./OfflinePasswordSetupDialog";
import { OfflineUnlockDialog } from "./OfflineUnlockDialog";
import { validateOfflinePassword } from "./offlinePassword";

const page = mountPerTest();
const button = (name: string) => buttonIn(page.host, name);
const calls = () => invoke.mock.calls.map((c) => c[0]);
const alertText = () => page.host.querySelector('[role="alert"]')?.textContent?.trim() ?? null;

beforeEach(() => {
  invoke.mockReset();
  invoke.mockResolvedValue(null);
});

it.each([
  ["abcdef1!", null],
  ["abcdefg1", "Password must contain at least one symbol"],
  ["abc-de_f1+", "Password must contain at least one symbol"],
  ["abcdefgh!", "Password must contain at least one number"],
  ["a1!", "Password must be at least 8 characters"],
  ["", "Password must be at least 8 characters"],
  ["ünïcödé1|", null],
])("validateOfflinePassword(%j) gives %j", (password, message) => {
  expect(validateOfflinePassword(password)).toBe(message);
});

describe("OfflinePasswordSetupDialog", () => {
  it("checks the rules, then the match, before it sends; Set Password waits for both fields", async () => {
    const onComplete = vi.fn();
    act(() => page.root.render(<OfflinePasswordSetupDialog onComplete={onComplete} onCancel={() => undefined} />));
    const [pw, confirm] = [labelled(page.host, "Password")!, labelled(page.host, "Confirm Password")!];
    typeInto(pw, "abcdef1!");
    expect(button("Set Password")!.disabled).toBe(true);
    typeInto(confirm, "abcdef1?");
    act(() => button("Set Password")!.click());
    expect(alertText()).toBe("Passwords do not match");
    typeInto(pw, "abcdefg1");
    act(() => button("Set Password")!.click());
    expect(alertText()).toBe("Password must contain at least one symbol");
    expect(invoke).not.toHaveBeenCalled();

    invoke.mockRejectedValueOnce(new CommandError("setup_offline_password", "Offline password already set. Use change password or reset."));
    typeInto(pw, "abcdef1?");
    await act(async () => button("Set Password")!.click());
    expect(alertText()).toBe("Offline password already set. Use change password or reset.");
    await act(async () => button("Set Password")!.click());
    expect(invoke).toHaveBeenLastCalledWith("setup_offline_password", { password: "abcdef1?", passwordConfirm: "abcdef1?" });
    expect(onComplete).toHaveBeenCalledTimes(1);
  });
});

describe("OfflineUnlockDialog", () => {
  it("unlocks with Return, shows the back end's refusal and keeps the text", async () => {
    const onUnlock = vi.fn();
    act(() => page.root.render(<OfflineUnlockDialog onUnlock={onUnlock} onCancel={() => undefined} />));
    const pw = labelled(page.host, "Password")!;
    expect(document.activeElement).toBe(pw);
    pressKey(pw, "Enter");
    expect(invoke).not.toHaveBeenCalled();
    invoke.mockRejectedValueOnce(new CommandError("unlock_offline_session", "Invalid password"));
    typeInto(pw, "wrong-pass1!");
    pressKey(pw, "Enter");
    await settle();
    expect(alertText()).toBe("Invalid password");
    expect(pw.value).toBe("wrong-pass1!");
    expect(onUnlock).not.toHaveBeenCalled();
    await act(async () => button("Unlock")!.click());
    expect(invoke).toHaveBeenLastCalledWith("unlock_offline_session", { password: "wrong-pass1!" });
    expect(onUnlock).toHaveBeenCalledTimes(1);
  });

  it("resets only after both confirmations; Cancel shows only with an action", async () => {
    const onReset = vi.fn();
    const confirm = vi.fn<(text?: string) => boolean>();
    window.confirm = confirm;
    act(() => page.root.render(<OfflineUnlockDialog onUnlock={() => undefined} onReset={onReset} />));
    expect(button("Cancel")).toBeUndefined();
    const forgot = button("Forgot Password? Reset & Delete All Data")!;

    confirm.mockReturnValueOnce(false);
    await act(async () => forgot.click());
    expect(confirm).toHaveBeenCalledTimes(1);
    expect(confirm.mock.calls[0][0]).toBe(
      "⚠️ Forgot your password?\n\nThe only option is to RESET and DELETE ALL local notes and dictations.\n\nThis action cannot be undone. Continue?",
    );
    confirm.mockReturnValueOnce(true).mockReturnValueOnce(false);
    await act(async () => forgot.click());
    expect(confirm.mock.calls[2][0]).toBe("⚠️ FINAL WARNING\n\nAll offline data will be permanently deleted.\n\nAre you absolutely sure?");
    expect(invoke).not.toHaveBeenCalled();

    confirm.mockReturnValueOnce(true).mockReturnValueOnce(true);
    await act(async () => forgot.click());
    expect(calls()).toEqual(["reset_offline_data"]);
    expect(onReset).toHaveBeenCalledTimes(1);
  });
});

describe("OfflinePasswordSetting", () => {
  const status = (is_set: boolean, is_unlocked: boolean) => ({ is_set, is_unlocked });

  it("follows the status through Lock and a failed read, and opens the unlock dialog when locked", async () => {
    let current = status(true, true);
    invoke.mockImplementation(async (cmd: string) => {
      if (cmd === "get_offline_password_status") return current;
      if (cmd === "lock_offline_session") current = status(true, false);
      return null;
    });
    act(() => page.root.render(<OfflinePasswordSetting descriptionMode="text" />));
    expect(page.text()).toContain("Loading...");
    await settle();
    expect(page.text()).toContain("Local Encryption Password");
    expect(page.text()).toContain("Status: Unlocked");
    await act(async () => button("Lock")!.click());
    await settle();
    expect(page.text()).toContain("Status: Locked");
    act(() => button("Unlock")!.click());
    expect(page.text()).toContain("Unlock Data");
    act(() => button("Cancel")!.click());
    expect(page.text()).toContain("Reset & Delete Data");
  });

  it("asks before it deletes everything and reports the outcome in a system alert", async () => {
    let current = status(true, false);
    invoke.mockImplementation(async (cmd: string) => {
      if (cmd === "get_offline_password_status") return current;
      if (cmd === "reset_offline_data") current = status(false, false);
      return null;
    });
    const alert = vi.fn();
    window.alert = alert;
    act(() => page.root.render(<OfflinePasswordSetting />));
    await settle();
    act(() => button("Reset & Delete Data")!.click());
    expect(page.text()).toContain("This will permanently delete all local notes, dictations, and your encryption password.");
    act(() => button("Cancel")!.click());
    expect(page.text()).not.toContain("Delete All Offline Data?");
    act(() => button("Reset & Delete Data")!.click());
    await act(async () => button("Delete Everything")!.click());
    await settle();
    expect(alert).toHaveBeenCalledWith("All offline data has been deleted and password removed.");
    expect(page.text()).toContain("Local Encryption Password (Recommended)");
    expect(button("Set Up Password")).toBeDefined();
  });
});
