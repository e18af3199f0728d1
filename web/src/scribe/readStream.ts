// Reading a generation reply and cleaning the note: the reply is decoded as UTF-8 across chunk
// boundaries, bounded in time, and abandoned as soon as the generation it belongs to goes stale.
import { normalizeGeneratedContent as normalizeCommand } from "../commands/outputNormalizer";

export interface StreamReadResult {
  success: boolean;
  content: string;
  error?: string;
}

/** What the reader needs of the processor that owns the generation. */
export interface GenerationOwner {
  readonly STREAM_TIMEOUT: number;
  activeReader: ReadableStreamDefaultReader<Uint8Array> | null;
  isGenerationCurrent(g: number, user: string): boolean;
}

export const STREAM_TIMEOUT_TEXT = "Stream read timeout";
const CANCELLED = "Generation cancelled";

export async function readStreamWithTimeout(
  reply: Response,
  g: number,
  user: string,
  owner: GenerationOwner,
): Promise<StreamReadResult> {
  const reader = reply.body?.getReader();
  if (!reader) return { success: false, content: "", error: "No response body reader available" };
  owner.activeReader = reader;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const read = async () => {
    const decoder = new TextDecoder("utf-8");
    let text = "";
    for (;;) {
      if (!owner.isGenerationCurrent(g, user)) throw new Error(CANCELLED);
      const { done, value } = await reader.read();
      if (done) break;
      text += decoder.decode(value, { stream: true });
    }
    text += decoder.decode();
    if (!owner.isGenerationCurrent(g, user)) throw new Error(CANCELLED);
    return text;
  };
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(STREAM_TIMEOUT_TEXT)), owner.STREAM_TIMEOUT);
  });
  try {
    const text = await Promise.race([read(), timeout]);
    return { success: true, content: text.trim() };
  } catch (error) {
    const message = error instanceof Error ? error.message : "Unknown stream error";
    return { success: false, content: "", error: message };
  } finally {
    clearTimeout(timer);
    try {
      reader.releaseLock();
    } catch {
      // A read still pending keeps the lock; the timed-out body is simply dropped.
    }
    if (owner.activeReader === reader) owner.activeReader = null;
  }
}

/** The back end's repair of mis-decoded typography; the text unchanged when that fails. */
export async function normalizeGeneratedContent(text: string): Promise<string> {
  try {
    const answer: unknown = await normalizeCommand(text);
    return typeof answer === "string" ? answer : text;
  } catch {
    return text;
  }
}
