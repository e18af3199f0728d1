// Real-time dictation typed phrase by phrase: chunks are released in sequence order and pasted one
// at a time, 100 ms apart. Whenever pasting cannot go on (the paste only reached the clipboard,
// a paste failed, too many phrases wait, phrases went missing) the rest is not typed and the
// session's whole text goes to the clipboard at its end, so nothing is lost.
//
// Freshness instead of locks: every clear raises `epoch`; an item made under an older epoch or for
// another session is skipped at its next check. One paste loop (`worker`) at most.
import { copyOperationText, pasteTranscriptChunk } from "../commands/clipboard";
import {
  assertOperationCurrent,
  OperationCancelledError,
  toOperationContext,
  type OperationScope,
} from "../lib/operation";

export interface TranscriptChunk {
  id: string;
  sessionId: string;
  text: string;
  sequence: number;
  isPartial: boolean;
  confidence?: number;
  timestamp?: string;
}

export interface StreamingCompleteEvent {
  sessionId: string;
  mode?: string;
  transcript?: string;
  totalParts?: number;
  expectedParts?: number;
  completedParts?: number;
  streamingComplete?: boolean;
  duration?: number;
}

interface QueueItem {
  chunk: TranscriptChunk;
  scope: OperationScope;
  epoch: number;
}

export class StreamingPasteQueue {
  pasteQueue: QueueItem[] = [];
  worker: Promise<void> | null = null;
  processedChunkIds = new Set<string>();
  epoch = 0;
  sessionId: string | null = null;
  clipboardFallback = false;
  accumulatedText: string[] = [];
  pendingChunks = new Map<number, QueueItem>();
  nextSequence = 0;
  readonly PASTE_DELAY_MS = 100;
  readonly MAX_QUEUE_SIZE = 50;

  getActiveSessionId(): string | null {
    return this.sessionId;
  }

  async startSession(sessionId: string): Promise<boolean> {
    const cleared = this.clearQueue();
    const epoch = this.epoch;
    await cleared;
    if (this.epoch !== epoch) return false;
    this.sessionId = sessionId;
    return true;
  }

  async processRealtimeChunk(chunk: TranscriptChunk, scope: OperationScope): Promise<void> {
    if (!chunk.sessionId || chunk.sessionId !== this.sessionId) throw new OperationCancelledError();
    if (this.isDuplicate(chunk)) return;
    const item: QueueItem = { chunk, scope, epoch: this.epoch };
    await this.assertCurrent(item);
    if (this.isDuplicate(chunk)) return;
    this.processedChunkIds.add(chunk.id);
    this.pendingChunks.set(chunk.sequence, item);
    this.release();
  }

  async completeSession(
    sessionId: string,
    scope: OperationScope,
    transcript: string | undefined,
    completeEvent: StreamingCompleteEvent,
  ): Promise<void> {
    if (sessionId !== this.sessionId) return;
    const epoch = this.epoch;
    const valid = () => this.sessionId === sessionId && this.epoch === epoch;
    try {
      while (this.worker && valid()) await this.worker.catch(() => undefined);
      if (!valid()) return;
      const expected = completeEvent.expectedParts;
      if (
        completeEvent.streamingComplete === false ||
        completeEvent.completedParts !== expected ||
        this.nextSequence !== expected
      ) {
        this.clipboardFallback = true;
      }
      const text = (transcript ?? "").trim() || this.accumulatedText.join(" ").trim();
      if (this.clipboardFallback && text) {
        await assertOperationCurrent(scope);
        if (!valid()) return;
        await copyOperationText({ content: text, context: toOperationContext(scope) });
      }
    } finally {
      if (valid()) await this.clearQueue();
    }
  }

  /** Drops everything at once; resolves when a running paste loop has stopped. */
  clearQueue(): Promise<void> {
    this.epoch += 1;
    this.sessionId = null;
    this.pasteQueue = [];
    this.processedChunkIds = new Set();
    this.pendingChunks = new Map();
    this.nextSequence = 0;
    this.clipboardFallback = false;
    this.accumulatedText = [];
    const running = this.worker;
    return running ? running.catch(() => undefined) : Promise.resolve();
  }

  private isDuplicate(chunk: TranscriptChunk): boolean {
    const sequence = chunk.sequence;
    return (
      chunk.isPartial === true ||
      !Number.isSafeInteger(sequence) ||
      sequence < 0 ||
      this.processedChunkIds.has(chunk.id) ||
      sequence < this.nextSequence ||
      this.pendingChunks.has(sequence)
    );
  }

  private release() {
    while (this.pendingChunks.has(this.nextSequence)) {
      const item = this.pendingChunks.get(this.nextSequence)!;
      this.pendingChunks.delete(this.nextSequence);
      this.nextSequence += 1;
      if (item.chunk.text.trim() === "") continue;
      this.accumulatedText.push(item.chunk.text);
      if (this.clipboardFallback) continue;
      this.pasteQueue.push(item);
      if (this.pasteQueue.length > this.MAX_QUEUE_SIZE) this.fallBackToClipboard();
    }
    this.ensureWorker();
  }

  private fallBackToClipboard() {
    this.clipboardFallback = true;
    this.pasteQueue = [];
  }

  private ensureWorker() {
    if (this.worker || this.clipboardFallback || this.pasteQueue.length === 0) return;
    const worker: Promise<void> = this.processQueue()
      .catch(() => undefined)
      .finally(() => {
        if (this.worker !== worker) return;
        this.worker = null;
        // A chunk released while the loop was ending must not wait for the next one.
        this.ensureWorker();
      });
    this.worker = worker;
  }

  private isCurrent(item: QueueItem): boolean {
    return item.epoch === this.epoch && item.chunk.sessionId === this.sessionId;
  }

  private async assertCurrent(item: QueueItem): Promise<void> {
    if (!this.isCurrent(item)) throw new OperationCancelledError();
    try {
      await assertOperationCurrent(item.scope);
    } catch {
      throw new OperationCancelledError();
    }
    if (!this.isCurrent(item)) throw new OperationCancelledError();
  }

  private async delay(ms: number, item: QueueItem): Promise<void> {
    await this.assertCurrent(item);
    await new Promise((resolve) => setTimeout(resolve, ms));
    await this.assertCurrent(item);
  }

  private async processQueue(): Promise<void> {
    while (this.pasteQueue.length > 0) {
      const item = this.pasteQueue.shift()!;
      try {
        await this.assertCurrent(item);
        const result = await pasteTranscriptChunk({
          content: item.chunk.text,
          context: toOperationContext(item.scope),
        });
        await this.assertCurrent(item);
        if (result === "clipboard_ready") {
          this.fallBackToClipboard();
          return;
        }
        await this.delay(this.PASTE_DELAY_MS, item);
      } catch (error) {
        if (error instanceof OperationCancelledError) continue;
        // A stale loop must not switch a newer session to the clipboard.
        if (this.isCurrent(item)) this.fallBackToClipboard();
      }
    }
  }
}

export const streamingPasteQueue = new StreamingPasteQueue();
