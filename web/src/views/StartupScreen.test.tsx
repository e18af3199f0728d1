// @vitest-environment happy-dom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { mountPerTest } from "../testing/mount";
import { StartupScreen } from "./StartupScreen";
import { browserFailureToShow, codeDigits, failureMessage } from "./signInLogic";

const page = mountPerTest();

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  act(() => page.root.unmount());
  page.host.remove();
  vi.useRealTimers();
});

const text = () => page.text();
const retryButton = () => page.host.querySelector<HTMLButtonElement>("button");

describe("StartupScreen", () => {
  it("says so after 25 s without an answer, and Retry starts the wait again", () => {
    const onRetry = vi.fn();
    act(() => page.root.render(<StartupScreen step="Connecting your account…" onRetry={onRetry} />));
    expect(text()).toContain("Getting Corvale ready…");
    expect(text()).toContain("Connecting your account…");
    expect(page.host.querySelector("main")?.getAttribute("role")).toBe("status");
    expect(retryButton()).toBeNull();

    act(() => vi.advanceTimersByTime(24_999));
    expect(retryButton()).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(text()).toContain("We couldn’t finish connecting.");
    expect(text()).toContain("Connecting your account is taking too long. Check your connection and retry.");
    expect(page.host.querySelector("main")?.getAttribute("role")).toBe("alert");

    act(() => retryButton()!.click());
    expect(onRetry).toHaveBeenCalledTimes(1);
    expect(text()).toContain("Getting Corvale ready…");
    act(() => vi.advanceTimersByTime(25_000));
    expect(retryButton()).not.toBeNull();
  });

  it("shows an error at once with Retry", () => {
    const onRetry = vi.fn();
    act(() => page.root.render(<StartupScreen error="Account verification timed out. Please retry." onRetry={onRetry} />));
    expect(text()).toContain("We couldn’t finish connecting.");
    expect(text()).toContain("Account verification timed out. Please retry.");
    act(() => retryButton()!.click());
    expect(onRetry).toHaveBeenCalledTimes(1);
  });

  it("shows the brand mark with its name", () => {
    act(() => page.root.render(<StartupScreen />));
    const img = page.host.querySelector("img")!;
    expect([img.getAttribute("alt"), img.getAttribute("width"), img.getAttribute("height")]).toEqual(["Corvale", "38", "38"]);
    expect(text()).toContain("Opening your workspace…");
  });
});

describe("the sign-in rules", () => {
  it.each([
    ["123 456", "123456"],
    ["12a 34 5", "12345"],
    ["code: 1234567 ok", "123456"],
    ["abc", ""],
  ])("the code %j keeps %j", (typed, kept) => {
    expect(codeDigits(typed)).toBe(kept);
  });

  it.each([
    ["Browser sign-in was cancelled.", null],
    ["Browser sign-in timed out. Please try again.", "Browser sign-in timed out. Please try again."],
  ])("a browser failure %j shows %j", (message, shown) => {
    expect(browserFailureToShow(message)).toBe(shown);
  });
});

describe("failureMessage", () => {
  const coded = (code: string) => Object.assign(new Error(`Firebase: Error (${code}).`), { code });
  it.each([
    ["a wrong password", coded("auth/invalid-credential"), "The email address or password is incorrect."],
    ["no connection", coded("auth/network-request-failed"), "Couldn’t reach the sign-in service. Check your connection and try again."],
    ["an unknown code shows the plain fallback, not the client's text", coded("auth/internal-error"), "Authentication failed"],
    ["a code the client adds later", coded("auth/some-new-code"), "Authentication failed"],
    ["a text", "Browser sign-in timed out.", "Browser sign-in timed out."],
    ["nothing to show", {}, "Authentication failed"],
  ])("%s", (_name, failure, shown) => {
    expect(failureMessage(failure, "Authentication failed")).toBe(shown);
  });
});
