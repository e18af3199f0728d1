import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn();
vi.mock("../bridge/invoke", () => ({ invoke: (...a: unknown[]) => invoke(...a) }));

import { normalizeGeneratedContent, readStreamWithTimeout, type GenerationOwner } from "./readStream";

function owner(current = () => true): GenerationOwner {
  return { STREAM_TIMEOUT: 30000, activeReader: null, isGenerationCurrent: current };
}
function streamOf(chunks: Uint8Array[], hang = false): Response {
  return new Response(
    new ReadableStream<Uint8Array>({
      start(controller) {
        for (const c of chunks) controller.enqueue(c);
        if (!hang) controller.close();
      },
    }),
  );
}

beforeEach(() => invoke.mockReset());
afterEach(() => vi.useRealTimers());

describe("readStreamWithTimeout", () => {
  it("decodes a multi-byte character split across chunks, trims, and clears the reader", async () => {
    const bytes = new TextEncoder().encode("  Café — “note”\n");
    const o = owner();
    const cut = 5; // inside the two bytes of "é"
    const result = await readStreamWithTimeout(streamOf([bytes.slice(0, cut), bytes.slice(cut, 12), bytes.slice(12)]), 1, "u1", o);
    expect(result).toEqual({ success: true, content: "Café — “note”" });
    expect(o.activeReader).toBeNull();
  });

  it("without a body reader", async () => {
    const reply = { body: null } as unknown as Response;
    expect(await readStreamWithTimeout(reply, 1, "u1", owner())).toEqual({
      success: false,
      content: "",
      error: "No response body reader available",
    });
  });

  it("stops when the generation goes stale", async () => {
    let reads = 0;
    const o = owner(() => reads++ < 1);
    const result = await readStreamWithTimeout(streamOf([new TextEncoder().encode("a"), new TextEncoder().encode("b")]), 1, "u1", o);
    expect(result).toEqual({ success: false, content: "", error: "Generation cancelled" });
  });

  it("gives up after STREAM_TIMEOUT on a reply that never ends", async () => {
    vi.useFakeTimers();
    const o = owner();
    const pending = readStreamWithTimeout(streamOf([new TextEncoder().encode("partial")], true), 1, "u1", o);
    await vi.advanceTimersByTimeAsync(29_999);
    expect(o.activeReader).not.toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(await pending).toEqual({ success: false, content: "", error: "Stream read timeout" });
    expect(o.activeReader).toBeNull();
  });
});

describe("normalizeGeneratedContent", () => {
  it("answers the repaired text, and keeps the text on a non-string answer or a failure", async () => {
    invoke.mockResolvedValueOnce("it's").mockResolvedValueOnce(null).mockRejectedValueOnce(new Error("down"));
    const results = [];
    for (let i = 0; i < 3; i++) results.push(await normalizeGeneratedContent("itâ€™s"));
    expect(results).toEqual(["it's", "itâ€™s", "itâ€™s"]);
    expect(invoke).toHaveBeenCalledWith("normalize_generated_content", { content: "itâ€™s" });
  });
});
