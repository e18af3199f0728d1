// @vitest-environment happy-dom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { mountPerTest } from "../testing/mount";
import { emitFake, fakeEventsModule } from "../testing/fakeEvents";

const invoke = vi.fn(async (_name: string, _args?: unknown): Promise<unknown> => null);
vi.mock("../bridge/invoke", () => ({ invoke: (...a: [string, unknown]) => invoke(...a) }));
vi.mock("../events/socket", () => fakeEventsModule);
import { deferred } from "../testing/fakeAuth";
import { resetAuthStoreForTests, useAuthStore, type PendingMfa } from "../stores/authStore";
import { SignInView } from "./SignInView";

const page = mountPerTest();
let order: string[];

beforeEach(() => {
  resetAuthStoreForTests();
  order = [];
  useAuthStore.setState({
    isLoading: false,
    cancelBrowserSignIn: async () => void order.push("cancel"),
    clearPendingMfa: () => {
      order.push("clear");
      useAuthStore.setState({ pendingMfa: null });
    },
  });
});

const text = () => page.text();
const alertText = () => page.host.querySelector('[role="alert"]')?.textContent ?? null;
const button = (name: string) =>
  [...page.host.querySelectorAll("button")].find((b) => b.textContent === name) as HTMLButtonElement | undefined;
const click = (name: string) => act(async () => button(name)!.click());

function type(input: HTMLInputElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  setter.call(input, value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
}

function challenge(parts: Partial<PendingMfa>): PendingMfa {
  return {
    resolver: { hints: [], resolveWithTotp: async () => undefined },
    email: "dr@clinic.test",
    rememberMe: true,
    totpHintUid: null,
    phoneHint: null,
    ...parts,
  };
}

describe("SignInView", () => {
  it("where no browser opens, offers the sign-in address to copy while it waits", async () => {
    const answer = deferred<void>();
    useAuthStore.setState({ signInWithBrowser: () => answer.promise });
    await act(async () => page.root.render(<SignInView />));
    await click("Sign in with browser (MFA or SSO)");
    const url = "https://app.test/auth/desktop-signin?port=4567&state=s";
    await act(async () => emitFake("browser-signin-address", { url, message: "No web browser is set up on this computer." }));
    expect(alertText()).toBe("No web browser is set up on this computer. Open this address in a web browser to sign in:Copy address");
    expect(page.host.querySelector<HTMLInputElement>('input[aria-label="Sign-in address"]')!.value).toBe(url);
    await click("Copy address");
    expect(invoke).toHaveBeenCalledWith("plugin:clipboard-manager|write_text", { text: url });
    expect(button("Copied")).toBeDefined();
    await click("Cancel");
    expect(order).toContain("cancel");
  });

  it.each([
    ["a cancelled browser sign-in shows nothing", "Browser sign-in was cancelled.", null],
    ["a failed one shows its text", "Browser sign-in timed out. Please try again.", "Browser sign-in timed out. Please try again."],
  ])("%s", async (_name, failure, shown) => {
    const answer = deferred<void>();
    useAuthStore.setState({ signInWithBrowser: () => answer.promise });
    await act(async () => page.root.render(<SignInView />));
    await click("Sign in with browser (MFA or SSO)");
    expect(text()).toContain("Finish signing in in your browser.");
    expect(page.host.querySelector<HTMLInputElement>('input[type="email"]')!.disabled).toBe(true);
    await act(async () => answer.reject(new Error(failure)));
    expect(alertText()).toBe(shown);
    expect(button("Sign in with browser (MFA or SSO)")).toBeDefined();
  });

  it("the code keeps six digits at most and Verify needs all six", async () => {
    const verifyTotpMfa = vi.fn(async () => undefined);
    useAuthStore.setState({ pendingMfa: challenge({ totpHintUid: "t1" }), verifyTotpMfa });
    await act(async () => page.root.render(<SignInView />));
    const code = page.host.querySelector<HTMLInputElement>('input[aria-label="6-digit verification code"]')!;
    await act(async () => type(code, "12a 34 5"));
    expect([code.value, button("Verify")!.disabled]).toEqual(["12345", true]);
    await act(async () => type(code, "code 1234567"));
    expect([code.value, button("Verify")!.disabled]).toEqual(["123456", false]);
    await click("Verify");
    expect(verifyTotpMfa).toHaveBeenCalledWith("123456");
    expect(button("Verify with SMS in browser instead")).toBeUndefined();
  });

  it.each<[Partial<PendingMfa>, string]>([
    [{ totpHintUid: "t1", phoneHint: "+1 ***-***-1234" }, "Verify with SMS in browser instead"],
    [{ phoneHint: "+1 ***-***-1234" }, "Verify in browser"],
  ])("with the factors %j the challenge offers %j, and Back cancels the browser first", async (parts, road) => {
    const answer = deferred<void>();
    const signInWithBrowser = vi.fn(() => answer.promise);
    useAuthStore.setState({ pendingMfa: challenge(parts), signInWithBrowser });
    await act(async () => page.root.render(<SignInView />));
    if (!parts.totpHintUid) {
      expect(text()).toContain(
        "SMS verification is required for +1 ***-***-1234. Complete verification in your browser to continue.",
      );
    }
    await click(road);
    expect(signInWithBrowser).toHaveBeenCalledWith(true, "dr@clinic.test");
    expect(button("Waiting for browser...")!.disabled).toBe(true);
    await click("Back to sign in");
    expect(order).toEqual(["cancel", "clear"]);
    await act(async () => answer.reject(new Error("Browser sign-in was cancelled.")));
    expect(alertText()).toBeNull();
    expect(text()).toContain("Sign in with browser (MFA or SSO)");
  });
});
