import { describe, expect, it, vi } from "vitest";
import { displayError, redactForLog, withTimeout } from "./utils";

describe("redactForLog", () => {
  it.each([
    ["", ""],
    ["  a \n\t b  ", "a b"],
    ["Call me at +1 (555) 123-4567 today", "Call me at [redacted-phone] today"],
    ["Lives at 12 Baker Street now", "Lives at [redacted-address] now"],
    ["Mail jane.doe+x@clinic.example.org or 5551234", "Mail [redacted-email] or 5551234"],
    ["MRN 12345678", "MRN [redacted-phone]"],
    ["id A-123456789", "id A-[redacted-phone]"],
    ["code 1234-5678x", "code [redacted-phone]x"],
  ])("%j becomes %j", (input, output) => {
    expect(redactForLog(input)).toBe(output);
  });

  it("replaces an e-mail address before the digit rules see its digits", () => {
    expect(redactForLog("pt 5551234567@mail.example.com")).toBe("pt [redacted-email]");
  });

  it("cuts past 160 code units", () => {
    const exact = "a".repeat(160);
    expect(redactForLog(exact)).toBe(exact);
    expect(redactForLog(exact + "b")).toBe(`${exact} …`);
  });
});

describe("displayError", () => {
  it.each([
    ["ACCESSIBILITY_NOT_GRANTED: Enable Accessibility for Corvale in System Settings.", "Enable Accessibility for Corvale in System Settings."],
    ["ACCESSIBILITY_NOT_GRANTED:    Enable it.", "Enable it."],
    ["Model not found: x", "Model not found: x"],
  ])("%j shows %j", (error, shown) => {
    expect(displayError(error)).toBe(shown);
    expect(displayError(new Error(error))).toBe(shown);
  });
});

describe("withTimeout", () => {
  it("rejects at the limit and ignores the late result", async () => {
    vi.useFakeTimers();
    let resolveLate!: (v: string) => void;
    const slow = new Promise<string>((r) => (resolveLate = r));
    const guarded = withTimeout(slow, 100, "Recording status timed out");
    const seen = guarded.then(
      (v) => `resolved ${v}`,
      (e: Error) => e.message,
    );
    vi.advanceTimersByTime(100);
    resolveLate("late");
    expect(await seen).toBe("Recording status timed out");
    vi.useRealTimers();
  });

  it("settles as the promise does within the limit", async () => {
    await expect(withTimeout(Promise.resolve(3), 1000, "x")).resolves.toBe(3);
    await expect(withTimeout(Promise.reject("no"), 1000, "x")).rejects.toBe("no");
  });
});
