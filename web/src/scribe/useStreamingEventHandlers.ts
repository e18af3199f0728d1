// Feeds real-time dictation's events to the paste queue while a user is signed in, and tells the
// recording-event processor which streaming sessions are active, so that a whole-transcript event
// of the same dictation is not handled twice.
//
// Handlers run one after another in arrival order on a serial chain; a handler is skipped when the
// hook was disposed or the handler epoch moved since its event arrived (a cancellation). The
// cancellations themselves run at once, not through the chain.
import { useEffect, useRef } from "react";
import { logMessage } from "../commands/app";
import { finishStreamingOutput } from "../commands/clipboard";
import { setOverlayState } from "../commands/overlay";
import type { EventHookOptions } from "./useTranscriptEventHandlers";
import { listenGuarded, type UnlistenFn } from "../events/socket";
import {
  assertOperationCurrent,
  parseOperationEvent,
  withPrivacyMode,
  type OperationScope,
} from "../lib/operation";
import { RecordingEventProcessor } from "./recordingEventProcessor";
import {
  streamingPasteQueue,
  type StreamingCompleteEvent,
  type TranscriptChunk,
} from "./streamingPasteQueue";

const REALTIME = "RealTime";

export function useStreamingEventHandlers(options: EventHookOptions): void {
  const latest = useRef(options);
  latest.current = options;
  const { enabled } = options;

  useEffect(() => {
    if (!enabled) return;
    const getSetting: EventHookOptions["getSetting"] = (key) => latest.current.getSetting(key);
    const processor = RecordingEventProcessor.getInstance();
    const queue = streamingPasteQueue;
    let disposed = false;
    let handlerEpoch = 0;
    let chain: Promise<void> = Promise.resolve();
    let starting: string | null = null;
    const unlisteners: UnlistenFn[] = [];
    const stopped = () => disposed;

    const enqueue = (task: () => Promise<void>) => {
      const epoch = handlerEpoch;
      chain = chain.then(async () => {
        if (disposed || handlerEpoch !== epoch) return;
        try {
          await task();
        } catch {
          // One failed handler never blocks the ones behind it.
        }
      });
    };
    const scoped = <T,>(payload: unknown): { data: T; scope: OperationScope } | null => {
      const parsed = parseOperationEvent<T>(payload);
      if (!parsed?.context) {
        void logMessage({ level: "debug", message: "Streaming event without a valid context dropped" }).catch(
          () => undefined,
        );
        return null;
      }
      return {
        data: parsed.data,
        scope: withPrivacyMode(parsed.context, Boolean(getSetting("privacy_mode_enabled"))),
      };
    };
    const on = <T,>(event: string, handler: (payload: T) => void) =>
      listenGuarded<T>(event, (e) => handler(e.payload), stopped, (fn) => unlisteners.push(fn));

    on("transcript-chunk", (payload) => {
      const event = scoped<TranscriptChunk>(payload);
      if (!event) return;
      enqueue(() => queue.processRealtimeChunk(event.data, event.scope));
    });

    on("streaming-session-started", (payload) => {
      const event = scoped<{ sessionId: string; mode?: string }>(payload);
      if (!event || event.data.mode !== REALTIME || !event.data.sessionId) return;
      const { sessionId } = event.data;
      const epoch = handlerEpoch;
      enqueue(async () => {
        await assertOperationCurrent(event.scope);
        if (disposed || handlerEpoch !== epoch) return;
        starting = sessionId;
        const started = await queue.startSession(sessionId);
        if (starting === sessionId) starting = null;
        if (started && !disposed && handlerEpoch === epoch) processor.addActiveStreamingSession(sessionId);
      });
    });

    on("streaming-session-complete", (payload) => {
      const event = scoped<StreamingCompleteEvent>(payload);
      if (!event || event.data.mode !== REALTIME) return;
      const { sessionId } = event.data;
      enqueue(async () => {
        // A finished session never blocks later transcripts, even one the queue no longer holds
        // (a clear dropped it); only the current one is delivered and finished here.
        processor.removeActiveStreamingSession(sessionId);
        if (sessionId !== queue.getActiveSessionId()) return;
        try {
          await queue.completeSession(sessionId, event.scope, event.data.transcript, event.data);
        } catch (error) {
          await setOverlayState("unavailable").catch(() => undefined);
          throw error;
        } finally {
          await finishStreamingOutput(event.scope).catch(() => undefined);
        }
      });
    });

    on("streaming-session-cancelled", (payload) => {
      const sessionId = (payload as { sessionId?: unknown } | null)?.sessionId;
      if (typeof sessionId !== "string") return;
      if (sessionId !== queue.getActiveSessionId() && sessionId !== starting) return;
      handlerEpoch += 1;
      if (starting === sessionId) starting = null;
      processor.removeActiveStreamingSession(sessionId);
      void queue.clearQueue();
    });

    on("operation-cancelled", () => {
      handlerEpoch += 1;
      processor.cancelGeneration();
      processor.clearActiveStreamingSessions();
      void queue.clearQueue();
    });

    return () => {
      disposed = true;
      handlerEpoch += 1;
      for (const unlisten of unlisteners.splice(0)) unlisten();
      void queue.clearQueue();
    };
  }, [enabled]);
}
