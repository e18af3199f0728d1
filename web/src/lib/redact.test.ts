import { describe, expect, it } from "vitest";
import { redactForLog } from "./redact";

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
