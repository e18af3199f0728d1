import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn();
vi.mock("../bridge/invoke", () => ({ invoke: (...a: unknown[]) => invoke(...a), invokeKeepalive: () => undefined }));
vi.mock("../lib/nativeHttp", () => ({ getBackendOrigin: async () => "https://backend.test" }));

import { CommandError } from "../bridge/commandError";
import { MemoryDocumentStore } from "../identity/documentStore";
import { installIdentity } from "../identity/identity";
import { openRecord, sealRecord } from "../noteformat/noteEncryption";
import type { Transaction } from "../identity/documentStore";
import { useChartContextStore } from "../stores/chartContextStore";
import { useWorkspaceRecordingStore } from "../stores/workspaceRecordingStore";
import { deferred, FakeAuth, FakeUser } from "../testing/fakeAuth";
import { DESKTOP_OUTPUT_REQUIREMENTS, NOT_PERSISTED_TEXT, OFFLINE_UNSUPPORTED_TEXT } from "./noteGeneration";
import {
  DICTATION_FAILED_TEXT,
  NO_TEMPLATE_TEXT,
  PRIVACY_CHECK_FAILED_TEXT,
  PRIVACY_UNAVAILABLE_TEXT,
  RecordingEventProcessor,
  TEMPLATE_UNAVAILABLE_TEXT,
  type TranscriptEvent,
} from "./recordingEventProcessor";

type Handler = (args: Record<string, unknown>) => unknown;
let handlers: Record<string, Handler>;
let db: MemoryDocumentStore;
let fake: FakeAuth;
let processor: RecordingEventProcessor;
let settings: Record<string, unknown>;
let templates: Record<string, unknown>[];
const NOTE = "## Subjective\nChest pain.";
const TEMPLATE = "SOAP Note (Standard)";
const context = { userId: "u1", userGeneration: 1, recordingGeneration: 1, operationId: "op" };

const calls = (cmd: string) => invoke.mock.calls.filter(([c]) => c === cmd).map(([, a]) => a as Record<string, unknown>);
const logs = () => calls("log_message").map((a) => a.message as string);
const requestBody = () => JSON.parse(calls("native_http_request")[0].body as string);
const getSetting = <T,>(key: string) => settings[key] as T | undefined;
const event = (id: string, over: Partial<TranscriptEvent> = {}): TranscriptEvent => ({
  id,
  transcript: "The patient reports chest pain.\n\nSince this morning.",
  context: { ...context, privacyModeEnabled: Boolean(settings.privacy_mode_enabled) },
  ...over,
});
const run = (e: TranscriptEvent) => processor.processTranscript(e, getSetting, () => templates);
const conversations = () =>
  [...(db as unknown as { docs: Map<string, Record<string, unknown>> }).docs.entries()]
    .filter(([p]) => p.startsWith("users/u1/conversations/"))
    .map(([, d]) => openRecord(d, "u1"));

beforeEach(() => {
  vi.useFakeTimers();
  fake = new FakeAuth();
  db = new MemoryDocumentStore();
  installIdentity({ auth: fake, db });
  fake.notify(new FakeUser("u1"));
  RecordingEventProcessor.resetForTests();
  processor = RecordingEventProcessor.getInstance();
  settings = { ai_scribe_enabled: true, ai_scribe_default_template: TEMPLATE, privacy_mode_enabled: false };
  templates = [{ id: "t1", name: TEMPLATE, content: "" }];
  useChartContextStore.setState({ attached: null, pulling: false, error: null });
  useWorkspaceRecordingStore.setState({ owner: "u1", phase: "processing", transcript: "", error: null, revision: 0 });
  handlers = {
    validate_operation_context: () => true,
    get_settings: () => ({ ...settings }),
    get_current_user: () => "u1",
    native_http_request: () => [200, `  ${NOTE}\n`],
    normalize_generated_content: (a) => a.content,
    paste_markdown_as_rtf: () => "pasted_verified",
    paste_markdown_as_plain: () => "pasted_verified",
    add_local_scribe: () => 7,
    is_privacy_mode_available: () => true,
    stop_uzu_sidecar: () => ({ success: true, message: "stopped", error: null }),
  };
  invoke.mockReset();
  invoke.mockImplementation(async (cmd: string, args: Record<string, unknown> = {}) => handlers[cmd]?.(args) ?? null);
});

afterEach(() => vi.useRealTimers());

describe("the cloud road", () => {
  it("generates, pastes as rich text, saves the note in the conversation and completes the dictation", async () => {
    expect(await run(event("e1"))).toEqual({ success: true, contentLength: NOTE.length });
    const body = requestBody();
    expect(calls("native_http_request")[0]).toMatchObject({
      method: "POST",
      url: "https://backend.test/api/chat/generate?mode=NORMAL",
    });
    expect(body.prompt).toEqual({
      id: "t1",
      name: TEMPLATE,
      description: "",
      content: DESKTOP_OUTPUT_REQUIREMENTS,
      group: "public",
      created: null,
      updated: null,
    });
    expect(body.conversation.medicalContext).toEqual({
      transcript: {
        chunks: [
          { text: "The patient reports chest pain.", timestamp: 0 },
          { text: "Since this morning.", timestamp: 1 },
        ],
        language: "en",
        translating: false,
      },
      additionalContext: [],
    });
    expect(body.conversation).toMatchObject({ messages: [], folderId: null, type: "data" });
    expect(calls("paste_markdown_as_rtf")).toEqual([{ markdown: NOTE, context }]);
    const [saved] = conversations();
    expect(saved.id).toBe(body.conversation.id);
    expect(saved.messages).toMatchObject([
      { role: "user", content: `Generate a ${TEMPLATE}`, prompt: { name: TEMPLATE, id: "t1" } },
      { role: "assistant", content: NOTE, streaming: false, completed: true },
    ]);
    expect(calls("set_overlay_state")).toEqual([{ state: "generating" }]);
    expect(calls("complete_recording_operation")).toEqual([{ context }]);
    expect(calls("report_recording_error")).toEqual([]);
  });

  it("a Home recording is saved, never pasted, and counted in the store", async () => {
    const result = await run(event("e1", { context: { ...context, privacyModeEnabled: false, workspace: true } }));
    expect(result.success).toBe(true);
    expect(calls("paste_markdown_as_rtf")).toEqual([]);
    expect(calls("paste_markdown_as_plain")).toEqual([]);
    expect(calls("complete_recording_operation")).toEqual([]);
    expect(useWorkspaceRecordingStore.getState().revision).toBe(1);
  });

  it("sends the template's content with the requirements and the user's chart context", async () => {
    templates = [{ id: "mine", name: "  soap note (standard) ", content: "## S\n## O", group: "me" }, ...templates];
    settings.ai_scribe_default_template = " SOAP NOTE (standard)";
    useChartContextStore.getState().setAttached({
      content: "BP 120/80",
      appName: "Chart",
      windowTitle: "Visit",
      capturedAt: 1,
      ownerUid: "u1",
    });
    await run(event("e1"));
    const body = requestBody();
    expect(body.prompt).toMatchObject({ id: "mine", group: "me", content: `## S\n## O\n\n${DESKTOP_OUTPUT_REQUIREMENTS}` });
    const chart = [{ content: "Pulled EMR Chart Context (Chart - Visit):\nBP 120/80" }];
    expect(body.conversation.medicalContext.additionalContext).toEqual(chart);
    expect(conversations()[0].messages).toMatchObject([{ role: "user", content: "## S\n## O" }, { role: "assistant" }]);
  });

  it.each([
    ["a failed rich paste is retried once as plain text", { rich_text_enabled: true }, "rtf-fails", ["rtf", "plain"]],
    ["without Accessibility nothing more is tried", {}, "no-ax", ["rtf"]],
    ["rich text off pastes plain text, retried once", { rich_text_enabled: false }, "plain-fails", ["plain", "plain"]],
  ])("%s; the note is saved either way", async (_name, extra, failure, expected) => {
    Object.assign(settings, extra);
    const refuse = (cmd: string, text: string) => () => Promise.reject(new CommandError(cmd, text));
    if (failure === "rtf-fails") handlers.paste_markdown_as_rtf = refuse("paste_markdown_as_rtf", "Rate limit exceeded");
    if (failure === "no-ax")
      handlers.paste_markdown_as_rtf = refuse("paste_markdown_as_rtf", "ACCESSIBILITY_NOT_GRANTED: Enable Accessibility");
    if (failure === "plain-fails") handlers.paste_markdown_as_plain = refuse("paste_markdown_as_plain", "busy");
    expect((await run(event("e1"))).success).toBe(true);
    const order = invoke.mock.calls
      .map(([c]) => c)
      .filter((c) => c === "paste_markdown_as_rtf" || c === "paste_markdown_as_plain")
      .map((c) => (c === "paste_markdown_as_rtf" ? "rtf" : "plain"));
    expect(order).toEqual(expected);
    expect(conversations()[0].messages).toHaveLength(2);
  });

  it("an HTTP failure reports to the overlay, dismisses it and completes the dictation", async () => {
    handlers.native_http_request = () => [500, "upstream down"];
    expect(await run(event("e1"))).toEqual({ success: false, error: "HTTP 500: upstream down" });
    expect(calls("report_recording_error")).toEqual([{ context, message: DICTATION_FAILED_TEXT }]);
    expect(calls("hide_recording_overlay_command")).toHaveLength(1);
    expect(calls("complete_recording_operation")).toEqual([{ context }]);
  });

  it("a lost conversation falls back to a local note; when that fails too nothing is claimed saved", async () => {
    const reply = deferred<unknown>();
    handlers.native_http_request = () => reply.promise;
    const pending = run(event("e1", { context: { ...context, privacyModeEnabled: false, workspace: true } }));
    await vi.advanceTimersByTimeAsync(0);
    for (const [path] of (db as unknown as { docs: Map<string, unknown> }).docs) await db.delete(path);
    reply.resolve([200, NOTE]);
    expect((await pending).success).toBe(true);
    expect(calls("add_local_scribe")).toMatchObject([{ content: NOTE, templateName: TEMPLATE, expectedUserId: "u1" }]);
    expect(calls("add_local_scribe")[0].title).toMatch(/^SOAP Note \(Standard\) - /);

    handlers.add_local_scribe = () => Promise.reject(new CommandError("add_local_scribe", "disk full"));
    const again = deferred<unknown>();
    handlers.native_http_request = () => again.promise;
    vi.advanceTimersByTime(1000);
    const second = run(event("e2", { context: { ...context, privacyModeEnabled: false, workspace: true } }));
    await vi.advanceTimersByTimeAsync(0);
    for (const [path] of (db as unknown as { docs: Map<string, unknown> }).docs) await db.delete(path);
    again.resolve([200, NOTE]);
    expect(await second).toEqual({ success: false, error: NOT_PERSISTED_TEXT });
  });

  it("an edit made elsewhere while the note is saved is kept", async () => {
    const original = db.runTransaction.bind(db);
    let edited = false;
    db.runTransaction = <T,>(update: (tx: Transaction) => Promise<T>) =>
      original((tx) =>
        update({
          get: async (path) => {
            const snap = await tx.get(path);
            if (!edited && snap.data) {
              edited = true;
              const record = openRecord(snap.data, "u1");
              await db.set(path, sealRecord({ ...record, name: "Renamed on the phone" }, "u1"));
            }
            return snap;
          },
          set: (...a) => tx.set(...a),
          update: (...a) => tx.update(...a),
          delete: (...a) => tx.delete(...a),
        }),
      );
    expect((await run(event("e1"))).success).toBe(true);
    const [saved] = conversations();
    expect(saved.name).toBe("Renamed on the phone");
    expect(saved.messages).toHaveLength(2);
  });

  it("privacy switched during generation pastes and saves nothing", async () => {
    const reply = deferred<unknown>();
    handlers.native_http_request = () => reply.promise;
    const pending = run(event("e1"));
    await vi.advanceTimersByTimeAsync(0);
    settings.privacy_mode_enabled = true;
    reply.resolve([200, NOTE]);
    const result = await pending;
    expect(["Generation cancelled", "Operation cancelled"]).toContain(result.error);
    expect(calls("paste_markdown_as_rtf")).toEqual([]);
    expect(calls("add_local_scribe")).toEqual([]);
    expect(conversations()[0].messages).toEqual([]);
  });

  it.each([
    ["a cancellation", () => processor.cancelGeneration()],
    ["a sign-out", () => fake.notify(null)],
    ["another user signing in", () => fake.notify(new FakeUser("u2"))],
  ])("%s during the request drops the reply: nothing is pasted, saved or reported", async (_name, interrupt) => {
    const reply = deferred<unknown>();
    handlers.native_http_request = () => reply.promise;
    const pending = run(event("e1"));
    await vi.advanceTimersByTimeAsync(0);
    interrupt();
    reply.resolve([200, NOTE]);
    expect((await pending).error).toBe("Operation cancelled");
    expect(calls("paste_markdown_as_rtf")).toEqual([]);
    expect(calls("add_local_scribe")).toEqual([]);
    expect(conversations()[0].messages).toEqual([]);
    expect(calls("report_recording_error")).toEqual([]);
  });
});

describe("intake checks", () => {
  it("a duplicate while the first is processing is refused without dismissing the overlay", async () => {
    const reply = deferred<unknown>();
    handlers.native_http_request = () => reply.promise;
    const first = run(event("e1"));
    await vi.advanceTimersByTimeAsync(0);
    expect(await run(event("e1"))).toEqual({ success: false, error: "Duplicate event" });
    expect(await run(event("e2"))).toEqual({ success: false, error: "Processing already in progress" });
    expect(calls("hide_recording_overlay_command")).toHaveLength(1); // e2's refusal only
    reply.resolve([200, NOTE]);
    expect((await first).success).toBe(true);
  });

  it("a failed id runs again; a completed one does not", async () => {
    handlers.native_http_request = () => [502, "bad gateway"];
    expect((await run(event("e1"))).success).toBe(false);
    handlers.native_http_request = () => [200, NOTE];
    expect((await run(event("e1"))).success).toBe(true);
    vi.advanceTimersByTime(1000);
    expect(await run(event("e1"))).toEqual({ success: false, error: "Duplicate event" });
  });

  it("after 101 completed events the 50 newest are kept; an older id is accepted again", async () => {
    settings.ai_scribe_enabled = false;
    for (let i = 0; i < 101; i++) expect((await run(event(`id-${i}`))).success).toBe(true);
    expect(processor.processedEventIds.size).toBe(50);
    expect([...processor.processedEventIds][0]).toBe("id-51");
    expect((await run(event("id-10"))).success).toBe(true);
    expect((await run(event("id-100"))).error).toBe("Duplicate event");
  });

  it("a new event 300 ms after a success is refused with 200 ms remaining", async () => {
    expect((await run(event("e1"))).success).toBe(true);
    vi.advanceTimersByTime(300);
    expect(await run(event("e2"))).toEqual({ success: false, error: "Processing cooldown active" });
    expect(logs()).toContain("Processing cooldown active (200ms remaining)");
  });

  it.each([
    ["without an id", { id: "" }, "Unscoped transcript event"],
    ["a blank transcript", { transcript: "  \n " }, "Transcript is empty"],
  ])("refuses %s", async (_name, over, error) => {
    expect(await run(event("e1", over))).toEqual({ success: false, error });
  });

  it("refuses while a streaming session is active", async () => {
    processor.addActiveStreamingSession("s1");
    expect((await run(event("e1"))).error).toBe("Streaming session active");
  });
});

describe("saving without generation", () => {
  it.each([
    ["AI Scribe off", { ai_scribe_enabled: false }, null],
    ["no template chosen", { ai_scribe_default_template: "" }, NO_TEMPLATE_TEXT],
    ["the template is gone", { ai_scribe_default_template: "Retired" }, TEMPLATE_UNAVAILABLE_TEXT],
  ])("%s: the transcript is copied and saved as a cloud conversation", async (_name, extra, report) => {
    Object.assign(settings, extra);
    expect(await run(event("e1"))).toEqual({ success: true });
    expect(calls("native_http_request")).toEqual([]);
    expect(calls("copy_operation_text")[0]).toMatchObject({ context });
    expect(conversations()).toHaveLength(1);
    expect(calls("report_recording_error")).toEqual(report ? [{ context, message: report }] : []);
    expect(calls("hide_recording_overlay_command")).toHaveLength(1);
  });

  it("privacy mode keeps a Home transcript as a local note and sends nothing to the cloud", async () => {
    settings = { ...settings, ai_scribe_enabled: false, privacy_mode_enabled: true };
    const result = await run(event("e1", { context: { ...context, privacyModeEnabled: true, workspace: true } }));
    expect(result.success).toBe(true);
    expect(calls("add_local_scribe")[0]).toMatchObject({ expectedUserId: "u1" });
    expect(calls("add_local_scribe")[0].title).toMatch(/^Note · /);
    expect(conversations()).toEqual([]);
  });
});

describe("the device road", () => {
  beforeEach(() => {
    settings.privacy_mode_enabled = true;
    handlers.get_available_models = () => [
      { id: "smollm2-135m", engine_type: "Uzu", is_downloaded: true },
      { id: "qwen3-8b", engine_type: "Uzu", is_downloaded: true },
      { id: "qwen3-4b-instruct", engine_type: "Uzu", is_downloaded: true },
      { id: "parakeet", engine_type: "Parakeet", is_downloaded: true },
    ];
    handlers.get_uzu_status = () => ({ success: true, status: { is_running: false, error: null } });
    handlers.initialize_uzu_sidecar = () => ({ success: true, message: "ok", error: null });
    handlers.get_model_path = (a) => `/models/${a.modelId}`;
    handlers.start_uzu_sidecar = () => ({ success: true, message: "started", error: null });
    handlers.generate_uzu_medical_note = () => NOTE;
  });

  it("starts the preferred model, pastes and keeps a local note; nothing reaches the web back end", async () => {
    expect((await run(event("e1"))).success).toBe(true);
    expect(calls("start_uzu_sidecar")).toEqual([{ request: { model_path: "/models/qwen3-4b-instruct", port: null } }]);
    expect(calls("generate_uzu_medical_note")).toEqual([
      { transcript: event("e1").transcript, templateName: TEMPLATE, templateContent: null, maxTokens: 32768 },
    ]);
    expect(calls("paste_markdown_as_rtf")).toHaveLength(1);
    expect(calls("add_local_scribe")[0]).toMatchObject({ content: NOTE, templateName: TEMPLATE });
    expect(calls("native_http_request")).toEqual([]);
    expect(conversations()).toEqual([]);
  });

  it.each([
    ["local AI is unavailable", () => (handlers.is_privacy_mode_available = () => false), PRIVACY_UNAVAILABLE_TEXT],
    [
      "the availability check fails",
      () => (handlers.is_privacy_mode_available = () => Promise.reject(new Error("down"))),
      PRIVACY_CHECK_FAILED_TEXT,
    ],
    ["no Uzu model is downloaded", () => (handlers.get_available_models = () => []), OFFLINE_UNSUPPORTED_TEXT],
  ])("refuses when %s, and never falls back to the cloud", async (_name, arrange, error) => {
    arrange();
    expect(await run(event("e1"))).toEqual({ success: false, error });
    expect(calls("native_http_request")).toEqual([]);
    expect(conversations()).toEqual([]);
  });
});
