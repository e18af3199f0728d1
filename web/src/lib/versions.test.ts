import { describe, expect, it } from "vitest";
import { compareVersions } from "./versions";

describe("compareVersions", () => {
  it.each([
    ["0.6.1", "0.6.1", 0],
    ["0.6.1", "0.6.1.0", 0],
    ["1.2", "1.2.0", 0],
    ["0.6.1", "0.6.10", -1],
    ["0.6.1", "0.6.2", -1],
    ["0.6.10", "0.6.9", 1],
    ["1.0", "0.99.99", 1],
    ["0.6.x", "0.6.0", 0],
  ])("%s against %s is %i", (a, b, expected) => {
    expect(compareVersions(a, b)).toBe(expected);
  });
});
