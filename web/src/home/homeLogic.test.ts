import { describe, expect, it } from "vitest";
import { snapshotOf } from "../testing/companion";
import type { TemplateEntry } from "../stores/promptsStore";
import { INITIAL_PRACTICE, practiceReducer, walkthroughShortcutText, type PracticeState } from "./practice";
import { mergeTemplateChoices, selectedTemplate, templatePlaceholder } from "./RecordingTemplatePicker";
import { callAudioLabel, dockMicrophone, dockStatus, recordingStates } from "./recordingState";

const states = (phase: string, starting = false) => recordingStates(snapshotOf({ phase: phase as never }), starting);
const readiness = { preparing: false, progress: 0, modelReady: true, modelNeeded: true, callAudioSupported: true };

describe("the recording dock", () => {
  it.each([
    ["recording", {}, "62:05"],
    ["paused", {}, "Paused · 62:05"],
    ["transcribing", {}, "Preparing your note…"],
    ["idle", { preparing: true, progress: 42 }, "Getting recording ready · 42%"],
    ["idle", {}, "Ready when you are"],
    ["idle", { modelReady: false }, "Recording preparation needed"],
    ["idle", { modelReady: false, modelNeeded: false }, "Ready when you are"],
    ["idle", { modelReady: false, modelNeeded: false, preparing: true, progress: 7 }, "Getting recording ready · 7%"],
  ])("phase %s with readiness %o reads %s", (phase, over, text) => {
    expect(dockStatus(states(phase), 3725, { ...readiness, ...over })).toBe(text);
  });

  it("names the microphone: the active one while recording, else the setting, else the system default", () => {
    expect(dockMicrophone(states("recording"), "USB Mic", "Desk Mic")).toBe("USB Mic");
    expect(dockMicrophone(states("idle"), "USB Mic", "Desk Mic")).toBe("Desk Mic");
    for (const setting of ["Default", "default", "", null]) {
      expect(dockMicrophone(states("idle"), null, setting)).toBe("System default microphone");
    }
  });

  it("shows a call-audio label only with AI Scribe and call audio both on", () => {
    const on = { aiScribe: true, systemAudioEnabled: true, capturing: true, callAudioSupported: true };
    expect(callAudioLabel(states("idle"), { ...on, aiScribe: false })).toBeNull();
    expect(callAudioLabel(states("idle"), { ...on, systemAudioEnabled: false })).toBeNull();
    expect(callAudioLabel(states("paused"), on)).toBe("Call audio paused");
    expect(callAudioLabel(states("recording"), on)).toBe("Call audio on");
    expect(callAudioLabel(states("recording"), { ...on, capturing: false })).toBe("Call audio unavailable");
    expect(callAudioLabel(states("idle"), on)).toBe("Call audio enabled");
    expect(callAudioLabel(states("idle"), { ...on, callAudioSupported: false })).toBe("Requires macOS 14.2+");
  });
});

describe("the template picker", () => {
  const t = (id: string, name: unknown): TemplateEntry => ({ id, name: name as string, description: `${id} text`, useCount: 1 });

  it("merges by trimmed lower-case name, user first, keeping the first one's exact name", () => {
    const choices = mergeTemplateChoices({
      user: [t("u1", "SOAP Note (Standard)"), t("u2", "  Follow-up  ")],
      default: [t("d1", "soap note (standard)"), t("d2", "follow-up"), t("d3", "   "), t("d4", 7), t("d5", "H&P")],
      public: [t("p1", "H&P "), t("p2", "Discharge")],
    });
    expect(choices.map((c) => [c.id, c.value, c.label, c.group])).toEqual([
      ["user:u1", "SOAP Note (Standard)", "SOAP Note (Standard)", "user"],
      ["user:u2", "  Follow-up  ", "Follow-up", "user"],
      ["default:d5", "H&P", "H&P", "default"],
      ["public:p2", "Discharge", "Discharge", "public"],
    ]);
  });

  it("selects by trimmed lower-case name, defaults to the standard SOAP note, and names a missing one", () => {
    const choices = mergeTemplateChoices({ user: [], default: [t("d1", "SOAP Note (Standard)")], public: [] });
    expect(selectedTemplate(" soap NOTE (standard)", choices)).toBe("SOAP Note (Standard)");
    expect(selectedTemplate("", choices)).toBe("SOAP Note (Standard)");
    expect(selectedTemplate(undefined, [])).toBe("SOAP Note (Standard)");
    expect(selectedTemplate("Gone", choices)).toBe("Gone");
  });

  it.each([
    [true, null, 0, "Loading templates…"],
    [false, "Failed to load default prompts", 0, "Templates unavailable"],
    [false, "Failed to load public prompts", 1, "Gone (unavailable)"],
    [false, null, 0, "Gone (unavailable)"],
  ])("placeholder while loading %s with error %s and %i choices: %s", (loading, error, count, text) => {
    const choices = mergeTemplateChoices({ user: [], default: count ? [t("d1", "SOAP")] : [], public: [] });
    expect(templatePlaceholder("Gone", loading, error, choices)).toBe(text);
  });
});

describe("practice", () => {
  const run = (actions: [string, number][], from: PracticeState = INITIAL_PRACTICE) =>
    actions.reduce((s, [type, now]) => practiceReducer(s, { type: type as never, now }), from);

  it("three shortcut presses: recording, finished, recording again from 0", () => {
    const first = run([["record", 1000]]);
    expect(first).toEqual({ phase: "recording", elapsedMs: 0, since: 1000 });
    const second = run([["finish", 3500]], first);
    expect(second).toEqual({ phase: "finished", elapsedMs: 2500, since: null });
    expect(run([["record", 5000]], second)).toEqual({ phase: "recording", elapsedMs: 0, since: 5000 });
  });

  it("pausing at 3.4 s and resuming 10 s later goes on from 3.4 s, shown as 3 s", () => {
    const s = run([["record", 0], ["tick", 200], ["pause", 3400], ["tick", 8000], ["resume", 13400]]);
    expect(s).toEqual({ phase: "recording", elapsedMs: 3400, since: 13400 });
    expect(Math.floor(s.elapsedMs / 1000)).toBe(3);
    expect(run([["tick", 14000]], s).elapsedMs).toBe(4000);
  });

  it("ignores pairings the table does not name, and a clock that went backwards", () => {
    expect(run([["pause", 10], ["resume", 20], ["finish", 30], ["tick", 40]])).toEqual(INITIAL_PRACTICE);
    expect(run([["record", 100], ["record", 900], ["tick", 50]])).toEqual({ phase: "recording", elapsedMs: 0, since: 50 });
    expect(run([["record", 100], ["reset", 500]])).toEqual(INITIAL_PRACTICE);
  });

  it.each([
    ["alt+space", "macos", "Option + space"],
    ["Alt+Shift+D", "macos", "Option + Shift + D"],
    ["altgr+space", "macos", "altgr + space"],
    ["alt+space", "windows", "alt + space"],
    ["ctrl+shift", "macos", "ctrl + shift"],
    ["", "macos", "your recording shortcut"],
    // Linux names every key as its desktop does.
    ["option+space", "linux", "Alt + Space"],
    ["ctrl+alt+space", "linux", "Ctrl + Alt + Space"],
    ["command+shift+k", "linux", "Super + Shift + K"],
    ["ctrl+page up", "linux", "Ctrl + Page Up"],
    ["shift+f5", "linux", "Shift + F5"],
    ["", "linux", "your recording shortcut"],
  ])("shows %s on %s as %s", (binding, platform, text) => {
    expect(walkthroughShortcutText(binding, platform)).toBe(text);
  });
});
