import { beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn();
vi.mock("../bridge/invoke", () => ({ invoke: (...a: unknown[]) => invoke(...a) }));
vi.mock("../lib/nativeHttp", () => ({ getBackendOrigin: async () => "https://backend.test" }));

import { CommandError } from "../bridge/commandError";
import type { EmrField, EmrWindowSnapshot } from "../commands/emr";
import { MemoryDocumentStore } from "../identity/documentStore";
import { installIdentity } from "../identity/identity";
import { useAuthStore } from "../stores/authStore";
import { useChartContextStore } from "../stores/chartContextStore";
import { useSettingsStore } from "../stores/settingsStore";
import { FakeAuth, FakeUser } from "../testing/fakeAuth";
import {
  buildSmartPullPage,
  cleanWindowTitle,
  noReadableTextMessage,
  prepareSmartPush,
  pushProposedFills,
  smartPull,
} from "./emrActions";
import type { ProposedFill } from "./noteSections";

type Handler = (args: Record<string, unknown>) => unknown;
let handlers: Record<string, Handler>;
const calls = (cmd: string) => invoke.mock.calls.filter(([c]) => c === cmd).map(([, a]) => a as Record<string, unknown>);
const requests = () => calls("native_http_request").map((a) => ({ url: a.url as string, body: JSON.parse(a.body as string) }));

const field = (id: number, label: string, over: Partial<EmrField> = {}): EmrField => ({
  id: `cv_field_${id}`, label, role: "AXTextField", currentValue: "", writable: true, isMultiline: false, ...over,
});
const snapshot = (over: Partial<EmrWindowSnapshot> = {}): EmrWindowSnapshot => ({
  snapshotId: "snap-1", appName: "Chart App", windowTitle: "Patient A - Chart App", pid: 42,
  visibleText: "Allergies: penicillin\nBP 120/80", fields: [], capturedAtMs: 1, ...over,
});
const setPrivacy = (on: boolean) => useSettingsStore.setState({ settings: { privacy_mode_enabled: on } });

beforeEach(() => {
  const auth = new FakeAuth();
  auth.currentUser = new FakeUser("u1");
  installIdentity({ auth, db: new MemoryDocumentStore() });
  useAuthStore.setState({ user: auth.currentUser });
  useSettingsStore.setState({ settings: null });
  useChartContextStore.setState({ attached: null, pulling: false, error: null });
  handlers = {
    capture_emr_snapshot: () => snapshot(),
    native_http_request: () => [200, JSON.stringify({ success: true, extractedContent: " Extracted chart " })],
    push_emr_fields: () => ({ filledCount: 2, failedCount: 0, abortedReason: null, results: [] }),
  };
  invoke.mockReset();
  invoke.mockImplementation(async (cmd: string, args: Record<string, unknown> = {}) => handlers[cmd]?.(args) ?? null);
});

describe("cleanWindowTitle", () => {
  it.each([
    ["Patient A - Chart App", "Chart App", "Patient A"],
    ["Patient A  -  chart app - Google Chrome", "Chart App", "Patient A"],
    ["  CHART APP ", "Chart App", ""],
    ["Visit - High Memory Usage - 1.2 GB", null, "Visit"],
    ["Visit - audio playing", null, "Visit"],
    ["Visit - Safari", null, "Visit"],
    ["Visit - firefox - Private Browsing", null, "Visit"],
    ["Visit - Arcadia", null, "Visit - Arcadia"],
    ["Visit - Memory usagex", null, "Visit - Memory usagex"],
    ["Visit (1+1) - Chart (1+1)", "Chart (1+1)", "Visit (1+1)"],
    [null, "Chart App", ""],
  ])("%j with %j is %j", (title, app, expected) => {
    expect(cleanWindowTitle(title, app)).toBe(expected);
  });
});

describe("buildSmartPullPage", () => {
  it("puts title, visible text and filled fields on an escaped page", () => {
    const page = buildSmartPullPage(
      snapshot({
        visibleText: "  BP <120> & stable  ",
        fields: [field(0, "Plan", { currentValue: " rest " }), field(1, "Empty", { currentValue: "  " })],
      }),
    );
    expect(page.pageContent).toBe(
      "<html><body><pre>Window: Chart App - Patient A - Chart App\n\nBP &lt;120&gt; &amp; stable\n\nForm Fields:\nPlan: rest</pre></body></html>",
    );
    expect(page.pageUrl).toBe("desktop://chart-app/patient-a-chart-app");
  });

  it("cuts the text at 20,000 characters before escaping, and names an untitled window", () => {
    const page = buildSmartPullPage(snapshot({ appName: "Two Words", windowTitle: "", visibleText: "<".repeat(25_000) }));
    expect(page.pageContent).toBe(`<html><body><pre>${"&lt;".repeat(20_000)}</pre></body></html>`);
    expect(page.pageUrl).toBe("desktop://two-words/window");
    expect(buildSmartPullPage(snapshot({ windowTitle: "x".repeat(80) })).pageUrl).toBe(`desktop://chart-app/${"x".repeat(60)}`);
  });
});

describe("smartPull", () => {
  const statuses = () => calls("notify_emr_context_status");

  it("attaches the extracted chart and tells the overlay before and after", async () => {
    const context = await smartPull();
    expect(context).toMatchObject({ content: "Extracted chart", appName: "Chart App", windowTitle: "Patient A", ownerUid: "u1" });
    expect(useChartContextStore.getState()).toMatchObject({ attached: context, pulling: false, error: null });
    expect(requests()).toEqual([{
      url: "https://backend.test/api/smart-pull",
      body: { ...buildSmartPullPage(snapshot()), forceRefresh: true },
    }]);
    expect(statuses()).toEqual([
      { attached: false, label: null, pulling: true, error: null },
      { attached: true, label: "Patient A", pulling: false, error: null },
    ]);
  });

  it.each([
    ["n/a in any case", () => [200, JSON.stringify({ success: true, extractedContent: " n/A " })]],
    ["success false", () => [200, JSON.stringify({ success: false, extractedContent: "ignored" })]],
    ["a refusal", () => [503, "down"]],
    ["a body that is not JSON", () => [200, "<html>"]],
    ["a transport failure", () => Promise.reject(new Error("offline"))],
  ])("falls back to the first 6,000 characters of the visible text on %s", async (_name, answer) => {
    handlers.native_http_request = answer;
    const long = ` ${"a".repeat(5_999)}😀tail `;
    const context = await smartPull(snapshot({ visibleText: long, windowTitle: "Chart App" }));
    expect(context.content).toBe(`${"a".repeat(5_999)}😀`);
    expect(context.windowTitle).toBe("Chart App");
    expect(calls("capture_emr_snapshot")).toEqual([]);
  });

  it("fails on an empty window, keeps the context it had, and names it while pulling", async () => {
    await smartPull();
    invoke.mockClear();
    const empty = snapshot({ visibleText: " ", fields: [field(0, "Plan", { currentValue: " " })] });
    await expect(smartPull(empty)).rejects.toThrow(noReadableTextMessage("Chart App"));
    expect(useChartContextStore.getState()).toMatchObject({ pulling: false, error: noReadableTextMessage("Chart App") });
    expect(useChartContextStore.getState().attached?.content).toBe("Extracted chart");
    expect(statuses()).toEqual([
      { attached: true, label: "Patient A", pulling: true, error: null },
      { attached: true, label: null, pulling: false, error: noReadableTextMessage("Chart App") },
    ]);
  });

  it("passes a scan's Accessibility refusal on, and tells the overlay without the prefix", async () => {
    const text = "ACCESSIBILITY_NOT_GRANTED: Enable Accessibility for Corvale in System Settings.";
    handlers.capture_emr_snapshot = () => Promise.reject(new CommandError("capture_emr_snapshot", text));
    await expect(smartPull()).rejects.toThrow(text);
    expect(useChartContextStore.getState().error).toBe(text);
    expect(statuses().at(-1)).toEqual({
      attached: false, label: null, pulling: false, error: "Enable Accessibility for Corvale in System Settings.",
    });
  });

  it.each([
    ["nobody signed in", () => useAuthStore.setState({ user: null }), "Sign in to use Smart Pull."],
    ["privacy mode", () => setPrivacy(true), "Smart Pull is disabled while Privacy Mode is on."],
  ])("refuses with %s before anything is sent", async (_name, arrange, text) => {
    arrange();
    await expect(smartPull()).rejects.toThrow(text);
    expect(invoke).not.toHaveBeenCalled();
    expect(useChartContextStore.getState().error).toBeNull();
  });
});

describe("prepareSmartPush", () => {
  const NOTE = "Chief Complaint: cough\nPlan: rest";
  const mappingLine = JSON.stringify({ operation: "pasteTextIntoField", params: { selector: "#cv_field_1", content: "AI plan" } });

  it.each([
    ["guided without writable fields", [field(0, "Plan", { writable: false })], null, "guided", []],
    ["single_field for one", [field(0, "Notes")], null, "single_field", [["cv_field_0", NOTE]]],
    ["ai when the back end maps", [field(0, "Chief Complaint"), field(1, "Plan")], mappingLine, "ai", [["cv_field_1", "AI plan"]]],
    ["local when it maps nothing", [field(0, "Chief Complaint"), field(1, "Plan")], "", "local",
      [["cv_field_0", "cough"], ["cv_field_1", "rest"]]],
  ])("%s", async (_name, fields, answer, source, fills) => {
    handlers.native_http_request = () => [200, answer ?? ""];
    const plan = await prepareSmartPush(NOTE, "Visit", snapshot({ fields }));
    expect(plan.mappingSource).toBe(source);
    expect(plan.mode).toBe(source === "guided" ? "guided" : "fields");
    expect(plan.fills.map((f) => [f.fieldId, f.proposedValue])).toEqual(fills);
    expect(plan.sections.map((s) => s.title)).toEqual(["Chief Complaint", "Plan"]);
    expect(calls("native_http_request")).toHaveLength(answer === null ? 0 : 1);
  });

  it("scans when given no snapshot, and refuses in privacy mode", async () => {
    expect((await prepareSmartPush(NOTE, "", null)).snapshot.snapshotId).toBe("snap-1");
    setPrivacy(true);
    invoke.mockClear();
    await expect(prepareSmartPush(NOTE, "", null)).rejects.toThrow("Smart Push is disabled while Privacy Mode is on.");
    expect(invoke).not.toHaveBeenCalled();
  });
});

describe("pushProposedFills", () => {
  const fill = (id: number, value: string, over: Partial<ProposedFill> = {}): ProposedFill => ({
    fieldId: `cv_field_${id}`, label: `F${id}`, currentValue: "", proposedValue: value, selected: true,
    replaceExisting: true, isMultiline: false, ...over,
  });

  it("sends the selected, non-blank fills with rich text only for multiline fields, and the title as scanned", async () => {
    const fills = [
      fill(0, "cough\n", { isMultiline: true }),
      fill(1, "   "),
      fill(2, "rest", { replaceExisting: false }),
      fill(3, "off", { selected: false }),
    ];
    await pushProposedFills(snapshot(), fills, true);
    expect(calls("push_emr_fields")).toEqual([{
      snapshotId: "snap-1",
      expectedWindowTitle: "Patient A - Chart App",
      fills: [
        { fieldId: "cv_field_0", value: "cough\n", richText: true, replaceExisting: true },
        { fieldId: "cv_field_2", value: "rest", richText: false, replaceExisting: false },
      ],
    }]);
    await pushProposedFills(snapshot(), fills.slice(0, 1), false);
    expect(calls("push_emr_fields")[1].fills).toEqual([{ fieldId: "cv_field_0", value: "cough\n", richText: false, replaceExisting: true }]);
  });

  it("answers the empty result without a call when nothing is pushable, and refuses in privacy mode", async () => {
    await expect(pushProposedFills(snapshot(), [fill(0, " "), fill(1, "x", { selected: false })], true)).resolves.toEqual({
      filledCount: 0, failedCount: 0, abortedReason: null, results: [],
    });
    setPrivacy(true);
    await expect(pushProposedFills(snapshot(), [fill(0, "x")], true)).rejects.toThrow("Smart Push is disabled while Privacy Mode is on.");
    expect(invoke).not.toHaveBeenCalled();
  });
});
