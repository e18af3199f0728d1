// @vitest-environment happy-dom
import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn();
vi.mock("../bridge/invoke", () => ({ invoke: (...a: unknown[]) => invoke(...a) }));
vi.mock("../lib/nativeHttp", () => ({ getBackendOrigin: async () => "https://backend.test" }));

import { CommandError } from "../bridge/commandError";
import type { EmrField, EmrPushResult, EmrWindowSnapshot } from "../commands/emr";
import { MemoryDocumentStore } from "../identity/documentStore";
import { installIdentity } from "../identity/identity";
import { useSettingsStore } from "../stores/settingsStore";
import { deferred, FakeAuth, FakeUser } from "../testing/fakeAuth";
import { buttonIn, labelled, settle, typeInto } from "../testing/dom";
import { mountPerTest } from "../testing/mount";
import { SmartPushPanel, type SmartPushPanelProps } from "./SmartPushPanel";

const page = mountPerTest();
type Handler = (args: Record<string, unknown>) => unknown;
let handlers: Record<string, Handler>;
const calls = (cmd: string) => invoke.mock.calls.filter(([c]) => c === cmd).map(([, a]) => a as Record<string, unknown>);
const button = (name: string) => buttonIn(page.host, name);
const box = (label: string) => labelled<HTMLTextAreaElement>(page.host, `Content for ${label}`)!;
const alertText = () => [...page.host.querySelectorAll('[role="alert"]')].map((a) => a.textContent);

const NOTE = "Chief Complaint: cough\nPlan: rest";
const field = (id: number, label: string, over: Partial<EmrField> = {}): EmrField => ({
  id: `cv_field_${id}`, label, role: "AXTextField", currentValue: "", writable: true, isMultiline: false, ...over,
});
const snapshot = (over: Partial<EmrWindowSnapshot> = {}): EmrWindowSnapshot => ({
  snapshotId: "snap-1", appName: "Chart App", windowTitle: "Patient A - Chart App", pid: 42, visibleText: "",
  fields: [field(0, "Chief Complaint"), field(1, "Plan", { currentValue: "old plan", isMultiline: true })],
  capturedAtMs: 1, ...over,
});
const pushed = (over: Partial<EmrPushResult> = {}): EmrPushResult => ({
  filledCount: 2, failedCount: 0, abortedReason: null,
  results: [
    { fieldId: "cv_field_0", label: "Chief Complaint", status: "filled", method: "ax_value", error: null },
    { fieldId: "cv_field_1", label: "Plan", status: "pasted", method: "clipboard_paste", error: null },
  ],
  ...over,
});

async function open(props: Partial<SmartPushPanelProps> = {}) {
  const onClose = vi.fn();
  act(() => page.root.render(
    <SmartPushPanel noteTitle="Visit" noteContent={NOTE} richTextEnabled onClose={onClose} {...props} />,
  ));
  await settle();
  return onClose;
}

beforeEach(() => {
  const auth = new FakeAuth();
  auth.currentUser = new FakeUser("u1");
  installIdentity({ auth, db: new MemoryDocumentStore() });
  useSettingsStore.setState({ settings: { privacy_mode_enabled: false } });
  handlers = {
    capture_emr_snapshot: () => snapshot(),
    native_http_request: () => [200, ""],
    push_emr_fields: () => pushed(),
    copy_markdown_formatted: () => null,
  };
  invoke.mockReset();
  invoke.mockImplementation(async (cmd: string, args: Record<string, unknown> = {}) => handlers[cmd]?.(args) ?? null);
});

describe("SmartPushPanel, fields", () => {
  it("shows the scan's progress, then the target and one card per proposal", async () => {
    const scan = deferred<EmrWindowSnapshot>();
    handlers.capture_emr_snapshot = () => scan.promise;
    await open();
    expect(page.host.querySelector('[role="dialog"]')?.getAttribute("aria-label")).toBe("Smart Push to EMR");
    expect(page.text()).toContain("Scanning your open EMR window and matching note sections...");
    expect(button("Rescan")!.disabled).toBe(true);
    scan.resolve(snapshot());
    await settle();

    const target = page.host.querySelector(".smart-push__target")!;
    expect([target.textContent, target.getAttribute("title")]).toEqual(["Target: Chart App · Patient A", "Chart App - Patient A"]);
    expect(target.querySelector("strong")?.textContent).toBe("Chart App");
    expect([...page.host.querySelectorAll('[role="tab"]')].map((t) => t.textContent)).toEqual([
      "Detected fields (2)", "Guided paste (2)",
    ]);
    expect(page.host.querySelector('[role="tablist"]')?.getAttribute("aria-label")).toBe("Push mode");
    expect(page.text()).toContain("Review each field before pushing.");
    const shape = (b: HTMLTextAreaElement) => [b.value, b.getAttribute("rows")];
    expect([shape(box("Chief Complaint")), shape(box("Plan"))]).toEqual([["cough", "2"], ["rest", "4"]]);
    // A filled field is appended to unless Replace is chosen.
    expect(page.text()).toContain("Has text: old plan");
    expect(button("Append")!.getAttribute("aria-pressed")).toBe("true");
    expect(button("Push 2 fields")!.disabled).toBe(false);
  });

  it("pushes the edited choices and reports each field", async () => {
    await open();
    act(() => button("Replace")!.click());
    typeInto(box("Plan"), "rest and fluids");
    const push = deferred<EmrPushResult>();
    handlers.push_emr_fields = () => push.promise;
    act(() => button("Push 2 fields")!.click());
    await settle();
    expect(page.text()).toContain("Pushing...");
    expect(box("Plan").disabled).toBe(true);
    expect(button("Rescan")!.disabled).toBe(true);
    push.resolve(pushed({ failedCount: 1, filledCount: 1, results: [
      { fieldId: "cv_field_0", label: "Chief Complaint", status: "filled", method: "ax_value", error: null },
      { fieldId: "cv_field_1", label: "Plan", status: "failed", method: "clipboard_paste", error: "Paste key press failed: x" },
    ] }));
    await settle();

    expect(calls("push_emr_fields")).toEqual([{
      snapshotId: "snap-1",
      expectedWindowTitle: "Patient A - Chart App",
      fills: [
        { fieldId: "cv_field_0", value: "cough", richText: false, replaceExisting: true },
        { fieldId: "cv_field_1", value: "rest and fluids", richText: true, replaceExisting: true },
      ],
    }]);
    expect(page.host.querySelector('[role="status"]')?.textContent).toBe("1 field filled in Chart App (1 skipped).");
    expect([...page.host.querySelectorAll(".smart-push__outcome")].map((o) => [o.textContent?.trim(), o.className])).toEqual([
      ["Filled", "smart-push__outcome smart-push__outcome--good"],
      ["Paste key press failed: x", "smart-push__outcome smart-push__outcome--bad"],
    ]);
    expect(button("Done")).toBeDefined();
  });

  it("counts only ticked fields with text, marks the ones not sent skipped, and disables the push when none is left", async () => {
    await open();
    typeInto(box("Plan"), "   ");
    handlers.push_emr_fields = () => pushed({ filledCount: 1, results: pushed().results.slice(0, 1) });
    act(() => button("Push 1 field")!.click());
    await settle();
    expect(calls("push_emr_fields")[0].fills).toHaveLength(1);
    const outcomes = () => [...page.host.querySelectorAll(".smart-push__outcome")].map((o) => o.textContent?.trim());
    expect(outcomes()).toEqual(["Filled", "Skipped"]);
    const tick = page.host.querySelector<HTMLInputElement>('input[type="checkbox"]')!;
    act(() => tick.click());
    expect(box("Chief Complaint").disabled).toBe(true);
    expect(button("Push 0 fields")!.disabled).toBe(true);
  });

  it("rests after a push until something changes, and asks before the same text goes in again", async () => {
    const confirm = vi.fn<(text?: string) => boolean>().mockReturnValue(false);
    window.confirm = confirm;
    await open();
    act(() => button("Push 2 fields")!.click());
    await settle();
    expect(button("Pushed 2 fields")!.disabled).toBe(true);
    act(() => button("Pushed 2 fields")!.click());
    await settle();
    expect(calls("push_emr_fields")).toHaveLength(1);

    // Back and forth between the modes: the same note again takes a second choice.
    act(() => button("Guided paste (2)")!.click());
    act(() => button("Detected fields (2)")!.click());
    act(() => button("Push 2 fields")!.click());
    await settle();
    expect(confirm.mock.calls).toEqual([["This text was already pushed into Chart App. Push it again?"]]);
    expect(calls("push_emr_fields")).toHaveLength(1);
    confirm.mockReturnValue(true);
    act(() => button("Push 2 fields")!.click());
    await settle();
    expect(calls("push_emr_fields")).toHaveLength(2);

    // New text for a field that had none of it goes without asking.
    confirm.mockClear();
    act(() => page.host.querySelector<HTMLInputElement>('input[type="checkbox"]')!.click());
    typeInto(box("Plan"), "rest and fluids");
    act(() => button("Push 1 field")!.click());
    await settle();
    expect(confirm).not.toHaveBeenCalled();
    expect(calls("push_emr_fields")[2].fills).toEqual([
      { fieldId: "cv_field_1", value: "rest and fluids", richText: true, replaceExisting: false },
    ]);
  });

  it("shows a stop reason instead of the summary", async () => {
    handlers.push_emr_fields = () =>
      pushed({ abortedReason: "Target window changed since scan. Rescan before pushing.", filledCount: 0, failedCount: 2, results: [] });
    await open();
    act(() => button("Push 2 fields")!.click());
    await settle();
    expect(alertText()).toEqual(["Target window changed since scan. Rescan before pushing."]);
    expect(page.host.querySelector('[role="status"]')).toBeNull();
    expect([...page.host.querySelectorAll(".smart-push__outcome")].map((o) => o.textContent?.trim())).toEqual(["Skipped", "Skipped"]);
    // Nothing landed: the push can be tried again as it is.
    expect(button("Push 2 fields")!.disabled).toBe(false);
  });
});

describe("SmartPushPanel, scans and errors", () => {
  it("uses the overlay's scan, loads again for a new one, and Rescan scans afresh", async () => {
    await open({ preCapturedSnapshot: snapshot({ snapshotId: "overlay" }) });
    expect(calls("capture_emr_snapshot")).toEqual([]);
    await open({ preCapturedSnapshot: snapshot({ snapshotId: "overlay-2", fields: [field(0, "Only")] }) });
    expect(box("Only").value).toBe(NOTE);
    act(() => button("Rescan")!.click());
    await settle();
    expect(calls("capture_emr_snapshot")).toHaveLength(1);
    act(() => button("Push 2 fields")!.click());
    await settle();
    expect(calls("push_emr_fields")[0].snapshotId).toBe("snap-1");
  });

  it("offers the setup for the Accessibility refusal, and Try again for another", async () => {
    const text = "ACCESSIBILITY_NOT_GRANTED: Enable Accessibility for Corvale in System Settings.";
    handlers.capture_emr_snapshot = () => Promise.reject(new CommandError("capture_emr_snapshot", text));
    const opened = vi.fn();
    window.addEventListener("corvale-open-permissions", opened);
    const onClose = await open();
    expect(alertText()).toEqual(["Enable Accessibility for Corvale in System Settings.Open setup"]);
    act(() => button("Open setup")!.click());
    expect([onClose.mock.calls.length, opened.mock.calls.length]).toEqual([1, 1]);
    window.removeEventListener("corvale-open-permissions", opened);

    handlers.capture_emr_snapshot = () => Promise.reject(new CommandError("capture_emr_snapshot", "No window"));
    await open({ noteContent: `${NOTE}\n` });
    expect(button("Open setup")).toBeUndefined();
    handlers.capture_emr_snapshot = () => snapshot();
    act(() => button("Try again")!.click());
    await settle();
    expect(alertText()).toEqual([]);
    expect(box("Chief Complaint").value).toBe("cough");
  });

  it("refuses in privacy mode without scanning", async () => {
    useSettingsStore.setState({ settings: { privacy_mode_enabled: true } });
    await open();
    expect(alertText()[0]).toContain("Smart Push is disabled while Privacy Mode is on.");
    expect(calls("capture_emr_snapshot")).toEqual([]);
  });
});

describe("SmartPushPanel, guided paste", () => {
  it("copies section by section when the window has no writable fields", async () => {
    handlers.capture_emr_snapshot = () => snapshot({ fields: [field(0, "Plan", { writable: false })] });
    await open();
    expect(page.text()).toContain(
      "No writable accessibility fields were exposed by Chart App (common in Citrix, RDP, or custom canvases). Copy each section in order and paste directly into your EMR.",
    );
    expect(page.host.querySelector('[role="tablist"]')).toBeNull();
    expect(button("Push 0 fields")).toBeUndefined();
    const cards = () => [...page.host.querySelectorAll(".smart-push__card")];
    expect(cards().map((c) => c.querySelector("strong")?.textContent)).toEqual(["1. Chief Complaint", "2. Plan"]);
    expect(cards()[0].getAttribute("aria-current")).toBe("step");

    act(() => cards()[0].querySelector("button")!.click());
    await settle();
    expect(calls("copy_markdown_formatted")).toEqual([{ markdown: "cough" }]);
    expect(cards()[0].querySelector("button")?.textContent?.trim()).toBe("Copied");
    expect(cards()[1].getAttribute("aria-current")).toBe("step");

    handlers.copy_markdown_formatted = () => Promise.reject(new CommandError("copy_markdown_formatted", "busy"));
    act(() => cards()[1].querySelector("button")!.click());
    await settle();
    expect(alertText()[0]).toContain("Could not copy this section. Please try again.");
    expect(cards()[1].querySelector("button")?.textContent?.trim()).toBe("Copy section");
  });

  it("switches between the two views when both exist", async () => {
    await open();
    act(() => button("Guided paste (2)")!.click());
    expect(page.host.querySelectorAll("textarea")).toHaveLength(0);
    expect(page.text()).not.toContain("No writable accessibility fields");
    expect(button("Push 2 fields")).toBeUndefined();
    act(() => button("Detected fields (2)")!.click());
    expect(page.host.querySelectorAll("textarea")).toHaveLength(2);
  });
});
