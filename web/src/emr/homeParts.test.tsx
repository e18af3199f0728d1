// @vitest-environment happy-dom
import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { emitFake, fakeEventsModule, listenerCount } from "../testing/fakeEvents";

const invoke = vi.fn();
vi.mock("../bridge/invoke", () => ({ invoke: (...a: unknown[]) => invoke(...a) }));
vi.mock("../events/socket", () => fakeEventsModule);
vi.mock("../lib/nativeHttp", () => ({ getBackendOrigin: async () => "https://backend.test" }));

import type { WorkspaceControls, WorkspaceNote } from "../lib/workspace";
import { CommandError } from "../bridge/commandError";
import type { EmrWindowSnapshot } from "../commands/emr";
import { MemoryDocumentStore } from "../identity/documentStore";
import { installIdentity } from "../identity/identity";
import { useAuthStore } from "../stores/authStore";
import { useChartContextStore, type PulledChartContext } from "../stores/chartContextStore";
import { useSettingsStore } from "../stores/settingsStore";
import { deferred, FakeAuth, FakeUser } from "../testing/fakeAuth";
import { buttonIn, labelled, settle, typeInto } from "../testing/dom";
import { mountPerTest } from "../testing/mount";
import { ChartContextBar, EmrOverlayRequests, HomeEmrTools, NO_PUSH_TARGET_TEXT } from "./homeParts";

const page = mountPerTest();
type Handler = (args: Record<string, unknown>) => unknown;
let handlers: Record<string, Handler>;
let shell: WorkspaceControls;
const calls = (cmd: string) => invoke.mock.calls.filter(([c]) => c === cmd).map(([, a]) => a as Record<string, unknown>);
const button = (name: string) => buttonIn(page.host, name);
const dialog = () => page.host.querySelector('[role="dialog"]');

const snapshot = (over: Partial<EmrWindowSnapshot> = {}): EmrWindowSnapshot => ({
  snapshotId: "snap-1", appName: "Chart App", windowTitle: "Patient A - Chart App", pid: 42, visibleText: "BP 120/80",
  fields: [], capturedAtMs: 1, ...over,
});
const note: WorkspaceNote = { id: "7", source: "local", title: "Cough visit", content: "Chief Complaint: cough" };
const context = (over: Partial<PulledChartContext> = {}): PulledChartContext => ({
  content: "BP 120/80", appName: "Chart App", windowTitle: "Patient A", capturedAt: 1, ownerUid: "u1", ...over,
});
const setPrivacy = (on: boolean) => act(() => useSettingsStore.setState({ settings: { privacy_mode_enabled: on } }));

beforeEach(() => {
  const auth = new FakeAuth();
  auth.currentUser = new FakeUser("u1");
  installIdentity({ auth, db: new MemoryDocumentStore() });
  useAuthStore.setState({ user: auth.currentUser });
  useSettingsStore.setState({ settings: { privacy_mode_enabled: false } });
  useChartContextStore.setState({ attached: null, pulling: false, error: null });
  shell = { uid: "u1", openSetup: vi.fn(), openUnlock: vi.fn(), setPageMessage: vi.fn(), clearPageMessage: vi.fn(), openNote: vi.fn(), openShortcutSettings: vi.fn() };
  handlers = {
    capture_emr_snapshot: () => snapshot(),
    native_http_request: () => [200, JSON.stringify({ success: true, extractedContent: "Extracted" })],
  };
  invoke.mockReset();
  invoke.mockImplementation(async (cmd: string, args: Record<string, unknown> = {}) => handlers[cmd]?.(args) ?? null);
});

describe("HomeEmrTools", () => {
  it("pulls with a spinner, and shows a failure without the Accessibility prefix", async () => {
    const scan = deferred<EmrWindowSnapshot>();
    handlers.capture_emr_snapshot = () => scan.promise;
    act(() => page.root.render(<HomeEmrTools shell={shell} latestNote={null} pushTarget={null} />));
    act(() => button("Smart Pull")!.click());
    expect(shell.setPageMessage).toHaveBeenCalledWith(null);
    expect(button("Pulling…")!.disabled).toBe(true);
    scan.resolve(snapshot());
    await settle();
    expect(useChartContextStore.getState().attached?.content).toBe("Extracted");
    expect(button("Smart Pull")!.disabled).toBe(false);

    handlers.capture_emr_snapshot = () =>
      Promise.reject(new CommandError("capture_emr_snapshot", "ACCESSIBILITY_NOT_GRANTED:  Enable Accessibility for Corvale in System Settings."));
    act(() => button("Smart Pull")!.click());
    await settle();
    expect(shell.setPageMessage).toHaveBeenLastCalledWith("Enable Accessibility for Corvale in System Settings.");
  });

  it("offers Smart Push for the latest note only, and hides both tools in privacy mode", async () => {
    act(() => page.root.render(<HomeEmrTools shell={shell} latestNote={null} pushTarget={null} />));
    expect([button("Smart Push")!.disabled, button("Smart Push")!.title]).toEqual([true, "Generate a note first to Smart Push"]);
    act(() => page.root.render(<HomeEmrTools shell={shell} latestNote={note} pushTarget={null} />));
    expect([button("Smart Push")!.disabled, button("Smart Push")!.title]).toEqual([false, 'Smart Push "Cough visit" into your open EMR']);
    act(() => button("Smart Push")!.click());
    await settle();
    expect(dialog()?.getAttribute("aria-label")).toBe("Smart Push to EMR");
    expect(calls("capture_emr_snapshot")).toHaveLength(1);
    setPrivacy(true);
    expect(page.host.innerHTML).toBe("");
    setPrivacy(false);
    expect(dialog()).toBeNull();
  });
});

describe("ChartContextBar", () => {
  it("names the pulled chart for its owner, reviews and edits it, and clears it", () => {
    act(() => useChartContextStore.getState().setAttached(context({ windowTitle: "Patient A - Chart App" })));
    act(() => page.root.render(<ChartContextBar shell={shell} />));
    const bar = page.host.querySelector(".chart-context-bar")!;
    expect([bar.querySelector(".chart-context-bar__text")?.textContent, bar.getAttribute("title")]).toEqual([
      "Chart context: Chart App · Patient A", "Chart App - Patient A",
    ]);

    act(() => button("Review")!.click());
    expect(dialog()?.getAttribute("aria-label")).toBe("Pulled chart context");
    expect(page.text()).toContain("Source: Chart App · Patient A - Chart App");
    expect(page.text()).toContain("Included automatically with your next cloud note generation. Edit or trim anything before recording.");
    const text = labelled<HTMLTextAreaElement>(page.host, "Pulled chart context text")!;
    expect(text.getAttribute("rows")).toBe("10");
    typeInto(text, "BP 118/76");
    expect(useChartContextStore.getState().attached).toMatchObject({ content: "BP 118/76", ownerUid: "u1" });
    expect(calls("notify_emr_context_status")).toEqual([]);
    act(() => button("Done")!.click());
    expect(dialog()).toBeNull();

    act(() => button("Review")!.click());
    act(() => button("Clear context")!.click());
    expect([useChartContextStore.getState().attached, dialog(), page.host.innerHTML]).toEqual([null, null, ""]);
    expect(calls("notify_emr_context_status")).toEqual([{ attached: false, label: null, pulling: false, error: null }]);
  });

  it("shows nothing for another user's context or in privacy mode", () => {
    act(() => useChartContextStore.getState().setAttached(context({ ownerUid: "u2", windowTitle: "Chart App" })));
    act(() => page.root.render(<ChartContextBar shell={shell} />));
    expect(page.host.innerHTML).toBe("");
    act(() => useChartContextStore.getState().setAttached(context({ windowTitle: "Chart App" })));
    expect(page.host.querySelector(".chart-context-bar__text")?.textContent).toBe("Chart context: Chart App");
    setPrivacy(true);
    expect(page.host.innerHTML).toBe("");
  });
});

describe("EmrOverlayRequests", () => {
  it("pulls the overlay's scan as it is, and reports a failure as the page message", async () => {
    act(() => page.root.render(<EmrOverlayRequests shell={shell} latestNote={null} pushTarget={null} />));
    act(() => emitFake("emr-overlay-pull-requested", snapshot({ visibleText: "From the overlay" })));
    await settle();
    expect(calls("capture_emr_snapshot")).toEqual([]);
    expect(JSON.parse(calls("native_http_request")[0].body as string).pageContent).toContain("From the overlay");
    expect(useChartContextStore.getState().attached?.windowTitle).toBe("Patient A");

    act(() => emitFake("emr-overlay-pull-requested", snapshot({ visibleText: "", appName: "Blank App" })));
    await settle();
    expect(shell.setPageMessage).toHaveBeenLastCalledWith(
      "No readable chart text was found in Blank App. Bring the patient chart window into view and try again.",
    );
  });

  it("opens the panel on the push target with the overlay's scan, or asks for a note first", async () => {
    act(() => page.root.render(<EmrOverlayRequests shell={shell} latestNote={null} pushTarget={null} />));
    act(() => emitFake("emr-overlay-push-requested", snapshot()));
    expect(shell.setPageMessage).toHaveBeenCalledWith(NO_PUSH_TARGET_TEXT);
    expect(dialog()).toBeNull();

    act(() => page.root.render(<EmrOverlayRequests shell={shell} latestNote={note} pushTarget={note} />));
    act(() => emitFake("emr-overlay-push-requested", snapshot({ fields: [{ id: "cv_field_0", label: "Chief Complaint",
      role: "AXTextField", currentValue: "", writable: true, isMultiline: false }] })));
    await settle();
    expect(calls("capture_emr_snapshot")).toEqual([]);
    expect(labelled<HTMLTextAreaElement>(page.host, "Content for Chief Complaint")?.value).toBe("Chief Complaint: cough");
    act(() => button("Close Smart Push")!.click());
    expect(dialog()).toBeNull();

    act(() => page.root.render(<></>));
    expect([listenerCount("emr-overlay-pull-requested"), listenerCount("emr-overlay-push-requested")]).toEqual([0, 0]);
  });
});
