// @vitest-environment happy-dom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn();
const keepalive = vi.fn();
vi.mock("../bridge/invoke", () => ({
  invoke: (...a: unknown[]) => invoke(...a),
  invokeKeepalive: (...a: unknown[]) => keepalive(...a),
}));
vi.mock("../lib/nativeHttp", () => ({ getBackendOrigin: async () => "https://backend.test" }));
import { emitFake, fakeEventsModule, listenerCount } from "../testing/fakeEvents";
vi.mock("../events/socket", () => fakeEventsModule);

import type { EventHookOptions } from "./useTranscriptEventHandlers";
import { MemoryDocumentStore } from "../identity/documentStore";
import { installIdentity } from "../identity/identity";
import { useWorkspaceRecordingStore } from "../stores/workspaceRecordingStore";
import { deferred, FakeAuth, FakeUser } from "../testing/fakeAuth";
import { mountPerTest } from "../testing/mount";
import { RecordingEventProcessor } from "./recordingEventProcessor";
import { streamingPasteQueue } from "./streamingPasteQueue";
import { useStreamingEventHandlers } from "./useStreamingEventHandlers";
import { NOT_SAVED_TEXT, SAVED_LOCALLY_TEXT, useTranscriptEventHandlers } from "./useTranscriptEventHandlers";

type Handler = (args: Record<string, unknown>) => unknown;
let handlers: Record<string, Handler>;
let settings: Record<string, unknown>;
const page = mountPerTest();
const context = { userId: "u1", userGeneration: 1, recordingGeneration: 1, operationId: "op" };
const calls = (cmd: string) => invoke.mock.calls.filter(([c]) => c === cmd).map(([, a]) => a as Record<string, unknown>);
const settle = () => act(() => vi.runAllTimersAsync());

function Hooks(props: { enabled: boolean }) {
  const options: EventHookOptions = {
    getSetting: <T,>(key: string) => settings[key] as T | undefined,
    getAllTemplates: () => [{ id: "t1", name: "SOAP Note (Standard)", content: "" }],
    enabled: props.enabled,
  };
  useTranscriptEventHandlers(options);
  useStreamingEventHandlers(options);
  return null;
}

beforeEach(async () => {
  vi.useFakeTimers();
  const fake = new FakeAuth();
  installIdentity({ auth: fake, db: new MemoryDocumentStore() });
  fake.notify(new FakeUser("u1"));
  RecordingEventProcessor.resetForTests();
  await streamingPasteQueue.clearQueue();
  settings = { ai_scribe_enabled: true, ai_scribe_default_template: "SOAP Note (Standard)", privacy_mode_enabled: false };
  useWorkspaceRecordingStore.setState({ owner: "u1", phase: "recording", transcript: "", error: null, revision: 0 });
  handlers = {
    validate_operation_context: () => true,
    get_settings: () => ({ ...settings }),
    get_current_user: () => "u1",
    native_http_request: () => [200, "## Note"],
    normalize_generated_content: (a) => a.content,
    add_local_scribe: () => 9,
    paste_transcript_chunk: () => "pasted_verified",
    paste_markdown_as_rtf: () => "pasted_verified",
  };
  invoke.mockReset();
  keepalive.mockReset();
  invoke.mockImplementation(async (cmd: string, args: Record<string, unknown> = {}) => handlers[cmd]?.(args) ?? null);
  act(() => page.root.render(<Hooks enabled />));
});

afterEach(() => vi.useRealTimers());

const workspace = (id: string, transcript = "Chest pain since morning.") => ({ context, data: { id, transcript } });

describe("workspace-transcript", () => {
  it("a generated note completes the Home recording and finishes the output with the whole scope", async () => {
    act(() => emitFake("workspace-transcript", workspace("w1")));
    expect(useWorkspaceRecordingStore.getState()).toMatchObject({ phase: "processing", transcript: "Chest pain since morning." });
    await settle();
    expect(useWorkspaceRecordingStore.getState()).toMatchObject({ phase: "complete", revision: 1 });
    expect(calls("finish_streaming_output")).toEqual([
      { context: { ...context, privacyModeEnabled: false, workspace: true } },
    ]);
    expect(calls("paste_markdown_as_rtf")).toEqual([]);
  });

  it("a failed generation keeps the transcript as a local note and says so", async () => {
    handlers.native_http_request = () => [500, "down"];
    act(() => emitFake("workspace-transcript", workspace("w1")));
    await settle();
    expect(calls("add_local_scribe")[0]).toMatchObject({ content: "Chest pain since morning.", expectedUserId: "u1" });
    expect(calls("add_local_scribe")[0].title).toMatch(/^Transcript · /);
    expect(useWorkspaceRecordingStore.getState()).toMatchObject({ phase: "error", error: SAVED_LOCALLY_TEXT, revision: 1 });
  });

  it("when even the local note fails the banner asks the clinician to copy the transcript", async () => {
    handlers.native_http_request = () => [500, "down"];
    handlers.add_local_scribe = () => Promise.reject(new Error("disk full"));
    act(() => emitFake("workspace-transcript", workspace("w1")));
    await settle();
    expect(useWorkspaceRecordingStore.getState()).toMatchObject({ phase: "error", error: NOT_SAVED_TEXT });
    expect(calls("finish_streaming_output")).toHaveLength(1);
  });

  it("ignores another user's event, an invalid context and a repeated id", async () => {
    act(() => emitFake("workspace-transcript", { context: { ...context, userId: "u2" }, data: { id: "x", transcript: "t" } }));
    act(() => emitFake("workspace-transcript", { context: { ...context, operationId: "" }, data: { id: "y", transcript: "t" } }));
    act(() => emitFake("workspace-transcript", workspace("w1")));
    await settle();
    act(() => emitFake("workspace-transcript", workspace("w1")));
    await settle();
    expect(calls("native_http_request")).toHaveLength(1);
    expect(calls("finish_streaming_output")).toHaveLength(1);
  });

  it("a page hide while the transcript is unsaved sends it and the finish on the way out", async () => {
    const reply = deferred<unknown>();
    handlers.native_http_request = () => reply.promise;
    act(() => emitFake("workspace-transcript", workspace("w1")));
    await act(() => vi.advanceTimersByTimeAsync(0));
    window.dispatchEvent(new Event("pagehide"));
    expect(keepalive.mock.calls.map(([cmd]) => cmd)).toEqual(["add_local_scribe", "finish_streaming_output"]);
    expect(keepalive.mock.calls[0][1]).toMatchObject({ content: "Chest pain since morning.", expectedUserId: "u1" });
    expect(keepalive.mock.calls[1][1]).toEqual({ context: { ...context, privacyModeEnabled: false, workspace: true } });
    reply.resolve([200, "## Note"]);
    await settle();
  });

  it("disabling removes both listeners", async () => {
    expect(listenerCount("workspace-transcript")).toBe(1);
    act(() => page.root.render(<Hooks enabled={false} />));
    expect(listenerCount("workspace-transcript") + listenerCount("corvale-push-transcript")).toBe(0);
  });
});

describe("corvale-push-transcript", () => {
  it("pastes the generated note and completes the operation", async () => {
    act(() => emitFake("corvale-push-transcript", { id: "d1", transcript: "Cough for a week.", context }));
    await settle();
    expect(calls("paste_markdown_as_rtf")).toEqual([{ markdown: "## Note", context }]);
    expect(calls("complete_recording_operation")).toEqual([{ context }]);
  });

  it("a refused transcript completes the operation with the whole scope", async () => {
    act(() => emitFake("corvale-push-transcript", { id: "d1", transcript: "   ", context }));
    await settle();
    expect(calls("complete_recording_operation")).toEqual([{ context: { ...context, privacyModeEnabled: false } }]);
  });
});

describe("streaming events", () => {
  const started = (sessionId = "s1", mode = "RealTime") => ({ sessionId, mode, bindingId: "transcribe", context });
  const chunkEvent = (sequence: number, text: string) => ({
    id: `s1:${sequence}`,
    sessionId: "s1",
    text,
    confidence: 1,
    sequence,
    timestamp: "2026-01-01T00:00:00Z",
    isPartial: false,
    context,
  });

  it("types the phrases in order, marks the session active, and finishes the output", async () => {
    act(() => emitFake("streaming-session-started", started()));
    act(() => emitFake("transcript-chunk", chunkEvent(1, "world")));
    act(() => emitFake("transcript-chunk", chunkEvent(0, "Hello")));
    await settle();
    expect(calls("paste_transcript_chunk").map((a) => a.content)).toEqual(["Hello", "world"]);
    expect(RecordingEventProcessor.getInstance().activeStreamingSessions.has("s1")).toBe(true);
    act(() =>
      emitFake("streaming-session-complete", {
        sessionId: "s1",
        mode: "RealTime",
        transcript: "Hello world",
        totalParts: 2,
        expectedParts: 2,
        completedParts: 2,
        streamingComplete: true,
        duration: 2,
        context,
      }),
    );
    await settle();
    expect(RecordingEventProcessor.getInstance().activeStreamingSessions.size).toBe(0);
    expect(calls("copy_operation_text")).toEqual([]);
    expect(calls("finish_streaming_output")).toEqual([{ context: { ...context, privacyModeEnabled: false } }]);
  });

  it("a chunk that comes before its session's start is dropped, not held for it", async () => {
    act(() => emitFake("transcript-chunk", chunkEvent(0, "Too early")));
    await settle();
    act(() => emitFake("streaming-session-started", started()));
    act(() => emitFake("transcript-chunk", chunkEvent(1, "world")));
    act(() => emitFake("transcript-chunk", chunkEvent(0, "Hello")));
    await settle();
    expect(calls("paste_transcript_chunk").map((a) => a.content)).toEqual(["Hello", "world"]);
  });

  it("a failed completion sets the overlay unavailable and still finishes the output", async () => {
    handlers.copy_operation_text = () => Promise.reject(new Error("too large"));
    act(() => emitFake("streaming-session-started", started()));
    act(() => emitFake("transcript-chunk", chunkEvent(0, "Hello")));
    await settle();
    act(() => emitFake("streaming-session-complete", { sessionId: "s1", mode: "RealTime", transcript: "Hello",
      expectedParts: 3, completedParts: 3, streamingComplete: true, context }));
    await settle();
    expect(calls("set_overlay_state")).toEqual([{ state: "unavailable" }]);
    expect(calls("finish_streaming_output")).toHaveLength(1);
  });

  it("ignores sessions of another mode and a cancel of another session; a cancel of this one clears it", async () => {
    act(() => emitFake("streaming-session-started", started("s9", "Chunked")));
    act(() => emitFake("streaming-session-started", started()));
    await settle();
    expect(streamingPasteQueue.getActiveSessionId()).toBe("s1");
    act(() => emitFake("streaming-session-cancelled", { sessionId: "other" }));
    expect(streamingPasteQueue.getActiveSessionId()).toBe("s1");
    act(() => emitFake("streaming-session-cancelled", { sessionId: "s1" }));
    expect(streamingPasteQueue.getActiveSessionId()).toBeNull();
    expect(RecordingEventProcessor.getInstance().activeStreamingSessions.size).toBe(0);
  });

  it("the completion of a session the queue dropped still lets the next dictation's transcript through", async () => {
    act(() => emitFake("streaming-session-started", started()));
    await settle();
    await streamingPasteQueue.clearQueue(); // as a sign-in or privacy change clears it
    act(() =>
      emitFake("streaming-session-complete", {
        sessionId: "s1",
        mode: "RealTime",
        transcript: "Hello",
        expectedParts: 0,
        completedParts: 0,
        streamingComplete: true,
        context,
      }),
    );
    await settle();
    expect(RecordingEventProcessor.getInstance().activeStreamingSessions.size).toBe(0);
    expect(calls("finish_streaming_output")).toEqual([]);
    act(() => emitFake("corvale-push-transcript", { id: "d2", transcript: "Cough for a week.", context }));
    await settle();
    expect(calls("paste_markdown_as_rtf")).toEqual([{ markdown: "## Note", context }]);
  });

  it("operation-cancelled raises the processor's generation and clears the queue at once", async () => {
    act(() => emitFake("streaming-session-started", started()));
    await settle();
    const before = RecordingEventProcessor.getInstance().generation;
    act(() => emitFake("operation-cancelled", context));
    expect(RecordingEventProcessor.getInstance().generation).toBe(before + 1);
    expect(streamingPasteQueue.getActiveSessionId()).toBeNull();
  });
});
