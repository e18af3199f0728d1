import { describe, expect, it } from "vitest";
import { displayError } from "./accessibility";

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
