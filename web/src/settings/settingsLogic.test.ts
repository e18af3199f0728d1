import { describe, expect, it } from "vitest";
import type { ModelInfo } from "../commands/models";
import { unloadOptions } from "./AdvancedSettingsTab";
import { keyNameFromEvent, type OsType } from "./keyNames";
import { filterLanguages, languageButtonLabel, LANGUAGES } from "./languages";
import { nextSpeed, statusText, type StatusInput } from "./modelStatus";
import { tabForKey, visibleTabs } from "./settingsTabs";
import { templateOptions } from "./templateOptions";
import { addCustomWords, canAddWordInput, newMacro, shownReplacement, specialtyLabel, MEDICAL_SPECIALTIES } from "./vocabulary";
import { largestSize, restoredSize, worthKeeping } from "./windowSizeMemory";

describe("settings tabs", () => {
  it("moves with the arrows, wrapping, and with Home and End among the tabs shown", () => {
    const tabs = visibleTabs(false);
    expect(tabs.map((t) => t.label)).toEqual(["Recording & notes", "Privacy & storage", "Appearance", "Account", "Advanced"]);
    expect(tabForKey(tabs, "recording", "End")).toBe("advanced");
    expect(tabForKey(tabs, "advanced", "ArrowRight")).toBe("recording");
    expect(tabForKey(tabs, "recording", "ArrowLeft")).toBe("advanced");
    expect(tabForKey(tabs, "account", "Home")).toBe("recording");
    expect(tabForKey(tabs, "account", "ArrowDown")).toBeNull();
    expect(tabForKey(visibleTabs(true), "recording", "End")).toBe("debug");
  });
});

describe("window size memory", () => {
  const screen = (width: number, height: number, scale = 1) => ({ size: { width: width * scale, height: height * scale }, scale_factor: scale });
  it.each([
    [{ width: 600, height: 400 }, screen(1440, 900), { width: 720, height: 560 }],
    [{ width: 3000, height: 2000 }, screen(1440, 900, 2), { width: 1400, height: 820 }],
    [null, null, { width: 1120, height: 780 }],
    [{ width: 0, height: "x" }, screen(1920, 1080), { width: 1120, height: 780 }],
    // A screen smaller than the floor: the floor wins.
    [{ width: 900, height: 700 }, screen(640, 480), { width: 720, height: 560 }],
  ])("stored %j on %j opens at %j", (stored, monitor, expected) => {
    expect(restoredSize(stored as never, largestSize(monitor))).toEqual(expected);
  });
  it("keeps only sizes at least 720 by 560", () => {
    expect(worthKeeping({ width: 700, height: 800 })).toBe(false);
    expect(worthKeeping({ width: 720, height: 559 })).toBe(false);
    expect(worthKeeping({ width: 720, height: 560 })).toBe(true);
  });
});

describe("template options", () => {
  it("lists user, default and public templates with each id once and the copy counter dropped", () => {
    const options = templateOptions(
      [{ id: "a", name: "SOAP Note (Standard) (2)", useCount: 3 }, { id: "b" }],
      [{ id: "a", name: "SOAP Note (Standard)" }, { id: "c", name: "H&P (12) ", description: "History" }],
      [{ id: "d", name: "Progress (v2)" }],
    );
    expect(options).toEqual([
      { id: "a", value: "SOAP Note (Standard) (2)", label: "SOAP Note (Standard)", group: "user", description: undefined, useCount: 3 },
      { id: "c", value: "H&P (12) ", label: "H&P", group: "default", description: "History", useCount: 0 },
      { id: "d", value: "Progress (v2)", label: "Progress (v2)", group: "public", description: undefined, useCount: 0 },
    ]);
  });
});

it("offers the five-second unload only in debug mode", () => {
  expect(unloadOptions(false).map((o) => o.label)).toEqual([
    "Never", "Immediately", "After 2 minutes", "After 5 minutes", "After 10 minutes", "After 15 minutes", "After 1 hour",
  ]);
  expect(unloadOptions(true).at(-1)).toEqual({ value: "sec5", label: "After 5 seconds (Debug)" });
});

describe("languages", () => {
  it("has 52 entries, filters by label regardless of case and labels unknown codes Auto", () => {
    expect(LANGUAGES).toHaveLength(52);
    expect(filterLanguages("ARAB").map((l) => l.value)).toEqual(["ar"]);
    expect(filterLanguages("zz")).toEqual([]);
    expect(languageButtonLabel("de")).toBe("German");
    expect(languageButtonLabel("xx")).toBe("Auto");
    expect(languageButtonLabel(undefined)).toBe("Auto Detect");
  });
});

describe("model status", () => {
  it("averages the download speed and ignores events within half a second", () => {
    const mb = 1048576;
    let r = nextSpeed(undefined, 0, 0);
    r = nextSpeed(r, 10 * mb, 1000);
    expect(r.speed).toBeCloseTo(10);
    expect(nextSpeed(r, 20 * mb, 1300)).toBe(r);
    r = nextSpeed(r, 10 * mb, 2000);
    expect(r.speed.toFixed(1)).toBe("8.0");
  });

  const model = (id: string, name: string) => ({ id, name }) as ModelInfo;
  const base: StatusInput = { status: "ready", models: [model("m", "Corvale Mini")], currentId: "m", error: null, progress: {}, extracting: [] };
  const progress = (id: string, percentage: number) => ({ model_id: id, downloaded: 0, total: 0, percentage });
  it.each<[Partial<StatusInput>, string]>([
    [{}, "Corvale Mini"],
    [{ currentId: "x" }, "Model Ready"],
    [{ status: "loading" }, "Loading Corvale Mini..."],
    [{ status: "loading", currentId: "" }, "Loading..."],
    [{ status: "error", error: "Failed to load model" }, "Failed to load model"],
    [{ status: "error" }, "Model Error"],
    [{ status: "none", currentId: "", models: [] }, "No Model - Download Required"],
    [{ progress: { m: progress("m", 41.6) } }, "Downloading 42%"],
    [{ progress: { m: progress("m", 120) } }, "Downloading 100%"],
    [{ progress: { a: progress("a", 1), b: progress("b", 2) } }, "Downloading 2 models..."],
    [{ extracting: ["m"], progress: { m: progress("m", 5) } }, "Extracting Corvale Mini..."],
    [{ extracting: ["q"] }, "Extracting Model..."],
    [{ extracting: ["m", "q"] }, "Extracting 2 models..."],
  ])("%j reads %j", (change, text) => {
    expect(statusText({ ...base, ...change })).toBe(text);
  });
});

describe("key names", () => {
  const ev = (code: string, key = "", keyCode = 0) => ({ code, key, keyCode });
  it.each<[ReturnType<typeof ev>, OsType, string]>([
    [ev("KeyK"), "macos", "k"],
    [ev("Digit7"), "linux", "7"],
    [ev("Numpad3"), "linux", "numpad 3"],
    [ev("NumpadAdd"), "linux", "numpad +"],
    [ev("F12"), "linux", "f12"],
    [ev("ShiftRight"), "macos", "shift"],
    [ev("ControlLeft"), "windows", "ctrl"],
    [ev("AltLeft"), "macos", "option"],
    [ev("AltRight"), "linux", "alt"],
    [ev("MetaLeft"), "macos", "command"],
    [ev("OSRight"), "windows", "super"],
    [ev("Space"), "linux", "space"],
    [ev("Escape"), "linux", "esc"],
    [ev("ArrowLeft"), "linux", "left"],
    [ev("PageDown"), "linux", "page down"],
    [ev("ContextMenu"), "linux", "menu"],
    [ev("Backquote"), "linux", "`"],
    [ev("Backslash"), "linux", "\\"],
    [ev("Quote"), "linux", "'"],
    [ev("IntlBackslash"), "linux", "intlbackslash"],
    [ev("", "Meta"), "windows", "win"],
    [ev("", "Meta"), "macos", "command"],
    [ev("", "OS"), "linux", "super"],
    [ev("", "Alt"), "unknown", "alt"],
    [ev("", " "), "linux", "space"],
    [ev("", "ArrowUp"), "linux", "up"],
    [ev("", "Q"), "linux", "q"],
    [ev("", "", 229), "linux", "unknown-229"],
    [ev("", ""), "linux", "unknown-0"],
    // A two-word name beginning with a side keeps only the key.
    [ev("", "Left Shift"), "linux", "shift"],
    [ev("", "Right Alt Gr"), "linux", "right alt gr"],
  ])("%j on %s is %j", (event, os, name) => {
    expect(keyNameFromEvent(event, os)).toBe(name);
  });
});

describe("custom words", () => {
  it("adds one name from repeats in other cases, in its first spelling, and not again later", () => {
    const once = addCustomWords([], "Adalimumab, adalimumab ,  ADALIMUMAB");
    expect(once).toEqual(["Adalimumab"]);
    expect(addCustomWords(once!, "ADALIMUMAB")).toBeNull();
  });
  it("drops parts with a colon or slash, removes quote characters and squeezes blanks", () => {
    expect(addCustomWords([], "a:b, c/d, O'Brien  sign, <x>")).toEqual(["OBrien sign", "x"]);
    expect(addCustomWords([], "a:b")).toBeNull();
  });
  it("stops at the back end's 5,000 words", () => {
    const stored = Array.from({ length: 4_999 }, (_, i) => `w${i}`);
    expect(addCustomWords(stored, "one, two, three")).toEqual([...stored, "one"]);
  });
  it("disables Add for blank, forbidden, too long input or a full list", () => {
    expect(canAddWordInput("  ", 0)).toBe(false);
    expect(canAddWordInput("a/b", 0)).toBe(false);
    expect(canAddWordInput("x".repeat(121), 0)).toBe(false);
    expect(addCustomWords([], "x".repeat(121))).toBeNull();
    expect(canAddWordInput("ok", 5_000)).toBe(false);
    expect(canAddWordInput(" ok ", 4_999)).toBe(true);
  });
  it("labels the 19 specialties", () => {
    expect(MEDICAL_SPECIALTIES).toHaveLength(19);
    expect(["general", "obgyn", "ent", "cardiology"].map(specialtyLabel)).toEqual([
      "General / Family medicine", "OB/GYN", "ENT", "Cardiology",
    ]);
  });
});

describe("voice macros", () => {
  it("builds custom macros with the leading-space rule and refuses blanks and a full list", () => {
    expect(newMacro([], " normal exam ", ", ", 42)).toEqual({
      id: "custom-42", trigger: "normal exam", replacement: ", ", enabled: true, noLeadingSpace: true,
    });
    expect(newMacro([], "x", " ,", 1)?.noLeadingSpace).toBe(false);
    expect(newMacro([], "x", "\nNext", 1)?.noLeadingSpace).toBe(true);
    expect(newMacro([], "  ", "y")).toBeNull();
    expect(newMacro([], "x", "   ")).toBeNull();
    const full = Array.from({ length: 100 }, (_, i) => ({ id: `m${i}`, trigger: "t", replacement: "r", enabled: true }));
    expect(newMacro(full, "x", "y")).toBeNull();
    expect(shownReplacement("line one\nline two")).toBe("line one↵line two");
  });
});
