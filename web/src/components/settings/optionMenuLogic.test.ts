import { describe, expect, it } from "vitest";
import { computePlacement, nextFocus, rankOptions, type Option } from "./optionMenuLogic";

const opt = (label: string, extra: Partial<Option> = {}): Option => ({ value: label, label, ...extra });

describe("rankOptions", () => {
  it("orders prefix, word start, then substring matches, ties by use count", () => {
    const options = [
      opt("Discharge summary"),
      opt("Progress (SOAP)", { useCount: 1 }),
      opt("Soapy notes", { useCount: 0 }),
      opt("Follow-up soap", { useCount: 5 }),
      opt("Other", { description: "soap variant" }),
      opt("Unrelated"),
    ];
    expect(rankOptions(options, "  SOAP ").map((o) => o.label)).toEqual([
      "Soapy notes",
      "Follow-up soap",
      "Progress (SOAP)",
      "Other",
    ]);
    expect(rankOptions([opt("x-ray", { useCount: 1 }), opt("X-Ray")], "x-ray").map((o) => o.label)).toEqual([
      "x-ray",
      "X-Ray",
    ]);
    expect(rankOptions([opt("Cardiac"), opt("Mycardia")], "ardi").map((o) => o.label)).toEqual(["Cardiac", "Mycardia"]);
  });

  it("lists the user's entries first, then by use count, when the search is blank", () => {
    const options = [opt("a"), opt("b", { useCount: 3 }), opt("c", { group: "user" }), opt("d", { useCount: 3 })];
    expect(rankOptions(options, " ").map((o) => o.label)).toEqual(["c", "b", "d", "a"]);
  });
});

describe("computePlacement", () => {
  it("opens upward near the bottom with the height capped", () => {
    const p = computePlacement({ top: 500, bottom: 530, left: 40, width: 120 }, 1000, 580, "default");
    expect(p).toMatchObject({ upward: true, maxHeight: 340, width: 190, left: 40, bottom: 580 - 500 + 6 });
  });

  it.each([
    ["default", 120, 1000, 190],
    ["template", 120, 1000, 280],
    ["template", 120, 250, 230],
    ["default", 400, 1000, 400],
  ] as const)("%s variant, trigger %d wide, window %d: menu %d wide", (variant, width, windowWidth, menu) => {
    const p = computePlacement({ top: 10, bottom: 40, left: 0, width }, windowWidth, 800, variant);
    expect(p.width).toBe(menu);
    expect(p.left).toBe(10);
    expect(p.upward).toBe(false);
    expect(p.top).toBe(46);
  });

  it("keeps the menu inside the right edge and at least 80 pixels high", () => {
    const p = computePlacement({ top: 20, bottom: 50, left: 900, width: 100 }, 1000, 120, "default");
    expect(p.left).toBe(1000 - 10 - 190);
    expect(p.maxHeight).toBe(80);
  });
});

describe("nextFocus", () => {
  it.each([
    ["ArrowUp", -1, 4, 3],
    ["ArrowUp", 0, 4, 3],
    ["ArrowDown", 3, 4, 0],
    ["ArrowDown", -1, 4, 0],
    ["Home", 2, 4, 0],
    ["End", 0, 4, 3],
    ["ArrowDown", -1, 0, -1],
  ])("%s from %d of %d goes to %d", (key, from, count, to) => {
    expect(nextFocus(key, from, count)).toBe(to);
  });
});
