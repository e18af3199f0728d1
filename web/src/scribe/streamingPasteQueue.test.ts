import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn();
vi.mock("../bridge/invoke", () => ({ invoke: (...a: unknown[]) => invoke(...a) }));

import { CommandError } from "../bridge/commandError";
import { MemoryDocumentStore } from "../identity/documentStore";
import { installIdentity } from "../identity/identity";
import { deferred, FakeAuth, FakeUser } from "../testing/fakeAuth";
import { StreamingPasteQueue, type TranscriptChunk } from "./streamingPasteQueue";

type Handler = (args: Record<string, unknown>) => unknown;
let handlers: Record<string, Handler>;
let queue: StreamingPasteQueue;
const scope = { userId: "u1", userGeneration: 1, recordingGeneration: 1, operationId: "op", privacyModeEnabled: false };
const context = { userId: "u1", userGeneration: 1, recordingGeneration: 1, operationId: "op" };
const pasted = () => invoke.mock.calls.filter(([c]) => c === "paste_transcript_chunk").map(([, a]) => a.content);
const copied = () => invoke.mock.calls.filter(([c]) => c === "copy_operation_text").map(([, a]) => a);
const chunk = (sequence: number, text = `phrase ${sequence}`, over: Partial<TranscriptChunk> = {}): TranscriptChunk => ({
  id: `s1:${sequence}`,
  sessionId: "s1",
  text,
  sequence,
  isPartial: false,
  ...over,
});
const settle = () => vi.runAllTimersAsync();
const complete = (over: Record<string, unknown> = {}) => ({
  sessionId: "s1",
  transcript: "",
  expectedParts: queue.nextSequence,
  completedParts: queue.nextSequence,
  streamingComplete: true,
  ...over,
});

beforeEach(async () => {
  vi.useFakeTimers();
  const fake = new FakeAuth();
  installIdentity({ auth: fake, db: new MemoryDocumentStore() });
  fake.notify(new FakeUser("u1"));
  handlers = {
    validate_operation_context: () => true,
    get_settings: () => ({ privacy_mode_enabled: false }),
    paste_transcript_chunk: () => "pasted_verified",
    copy_operation_text: () => null,
  };
  invoke.mockReset();
  invoke.mockImplementation(async (cmd: string, args: Record<string, unknown> = {}) => handlers[cmd]?.(args) ?? null);
  queue = new StreamingPasteQueue();
  expect(await queue.startSession("s1")).toBe(true);
});

afterEach(() => vi.useRealTimers());

describe("StreamingPasteQueue", () => {
  it("pastes 0, 2, 1 as 0, 1, 2, each with its operation context", async () => {
    for (const s of [0, 2, 1]) await queue.processRealtimeChunk(chunk(s), scope);
    await settle();
    expect(pasted()).toEqual(["phrase 0", "phrase 1", "phrase 2"]);
    expect(invoke.mock.calls.find(([c]) => c === "paste_transcript_chunk")?.[1].context).toEqual(context);
  });

  it("never pastes partial or duplicate chunks; a blank chunk advances without pasting", async () => {
    await queue.processRealtimeChunk(chunk(0, "first"), scope);
    await queue.processRealtimeChunk(chunk(0, "first"), scope);
    await queue.processRealtimeChunk(chunk(1, "guess", { isPartial: true }), scope);
    await queue.processRealtimeChunk(chunk(1, "   "), scope);
    await queue.processRealtimeChunk(chunk(2, "third"), scope);
    await queue.processRealtimeChunk(chunk(-1, "bad", { id: "s1:x" }), scope);
    await settle();
    expect(pasted()).toEqual(["first", "third"]);
    expect(queue.accumulatedText).toEqual(["first", "third"]);
    expect(queue.nextSequence).toBe(3);
  });

  it("refuses a chunk of another session, and one before any session", async () => {
    await expect(queue.processRealtimeChunk(chunk(0, "x", { sessionId: "other" }), scope)).rejects.toThrow(
      "Operation cancelled",
    );
    const fresh = new StreamingPasteQueue();
    await expect(fresh.processRealtimeChunk(chunk(0), scope)).rejects.toThrow("Operation cancelled");
  });

  it("the 51st waiting item stops pasting; the completion copies the transcript", async () => {
    const held = deferred<string>();
    handlers.paste_transcript_chunk = () => held.promise;
    for (let s = 0; s <= 51; s++) await queue.processRealtimeChunk(chunk(s), scope);
    expect(queue.clipboardFallback).toBe(true);
    held.resolve("pasted_verified");
    await settle();
    expect(pasted()).toEqual(["phrase 0"]);
    await queue.completeSession("s1", scope, "  the whole text  ", complete());
    expect(copied()).toEqual([{ content: "the whole text", context }]);
    expect(queue.getActiveSessionId()).toBeNull();
  });

  it.each([
    ["the back end reports fewer parts", { expectedParts: 5, completedParts: 4 }],
    ["fewer parts arrived here than expected", { expectedParts: 5, completedParts: 5 }],
    ["the stream is incomplete", { streamingComplete: false }],
  ])("copies the joined phrases when %s", async (_name, over) => {
    for (const s of [0, 1, 2, 3]) await queue.processRealtimeChunk(chunk(s), scope);
    await settle();
    await queue.completeSession("s1", scope, "", complete(over));
    expect(pasted()).toHaveLength(4);
    expect(copied()).toEqual([{ content: "phrase 0 phrase 1 phrase 2 phrase 3", context }]);
  });

  it("a complete stream copies nothing and clears the session", async () => {
    for (const s of [0, 1]) await queue.processRealtimeChunk(chunk(s), scope);
    await settle();
    await queue.completeSession("s1", scope, "phrase 0 phrase 1", complete());
    expect(copied()).toEqual([]);
    expect(queue.getActiveSessionId()).toBeNull();
  });

  it.each([
    ["answers clipboard_ready", () => "clipboard_ready"],
    ["fails", () => Promise.reject(new CommandError("paste_transcript_chunk", "Rate limit exceeded"))],
  ])("stops pasting when a paste %s, and copies at the end", async (_name, answer) => {
    handlers.paste_transcript_chunk = answer;
    for (const s of [0, 1, 2]) await queue.processRealtimeChunk(chunk(s), scope);
    await settle();
    expect(pasted()).toEqual(["phrase 0"]);
    await queue.completeSession("s1", scope, "", complete());
    expect(copied()[0].content).toBe("phrase 0 phrase 1 phrase 2");
  });

  it("a stale operation skips its items; a clear stops the loop and a new session starts empty", async () => {
    handlers.validate_operation_context = () => false;
    await expect(queue.processRealtimeChunk(chunk(0), scope)).rejects.toThrow("Operation cancelled");
    handlers.validate_operation_context = () => true;
    await queue.processRealtimeChunk(chunk(0), scope);
    await queue.processRealtimeChunk(chunk(1), scope);
    expect(await queue.startSession("s2")).toBe(true);
    await settle();
    expect(pasted()).not.toContain("phrase 1");
    expect([queue.nextSequence, queue.accumulatedText]).toEqual([0, []]);
  });
});
