// The intake of finished transcripts while a user is signed in: a Home recording's
// `workspace-transcript` and a dictation's `corvale-push-transcript`, each handed to the
// recording-event processor. A Home transcript is never lost: when no note could be made it is
// kept as a local note, and when the page goes away mid-way it is sent as one on the way out.
import { useEffect, useRef } from "react";
import { logMessage } from "../commands/app";
import { finishStreamingOutput, finishStreamingOutputOnHide } from "../commands/clipboard";
import { addLocalScribe, addLocalScribeOnHide } from "../commands/localScribes";
import { completeRecordingOperation } from "../commands/userSession";
import { listenGuarded, type UnlistenFn } from "../events/socket";
import { auth } from "../identity/identity";
import { parseOperationEvent, withPrivacyMode, type OperationScope } from "../lib/operation";
import { setWorkspaceSavedNote, useWorkspaceRecordingStore } from "../stores/workspaceRecordingStore";
import {
  GENERATION_CANCELLED,
  localDate,
  OPERATION_CANCELLED,
  RecordingEventProcessor,
} from "./recordingEventProcessor";

/** What the root hands both event hooks: the settings, the note templates, and whether a user is signed in. */
export interface EventHookOptions {
  getSetting: <T = unknown>(key: string) => T | undefined;
  getAllTemplates?: () => unknown[];
  enabled: boolean;
}

export const SAVED_LOCALLY_TEXT = "Your transcript is saved locally. The formatted note could not be generated.";
export const NOT_SAVED_TEXT = "We couldn’t save this note. Your transcript is still here—copy it before leaving.";
const SEEN_LIMIT = 100;

interface TranscriptData {
  id?: unknown;
  transcript?: unknown;
}

interface InFlight {
  scope: OperationScope;
  transcript: string;
  /** The store's revision when processing began: a rise means the note was saved. */
  revision: number;
}

export function useTranscriptEventHandlers(options: EventHookOptions): void {
  const latest = useRef(options);
  latest.current = options;
  const { enabled } = options;

  useEffect(() => {
    if (!enabled) return;
    const processor = RecordingEventProcessor.getInstance();
    const getSetting: EventHookOptions["getSetting"] = (key) => latest.current.getSetting(key);
    const getAllTemplates = () => latest.current.getAllTemplates?.() ?? [];
    let removed = false;
    const unlisteners: UnlistenFn[] = [];
    const seen: string[] = [];
    const inFlight = new Map<string, InFlight>();
    const stopped = () => removed;
    const privacy = () => Boolean(getSetting("privacy_mode_enabled"));
    const store = useWorkspaceRecordingStore;

    const onWorkspaceTranscript = async (payload: unknown) => {
      const parsed = parseOperationEvent<TranscriptData>(payload);
      if (!parsed?.context || removed) return;
      if (parsed.context.userId !== auth.currentUser?.uid) return;
      const id = typeof parsed.data?.id === "string" ? parsed.data.id : "";
      if (seen.includes(id)) return;
      seen.push(id);
      if (seen.length > SEEN_LIMIT) seen.shift();
      const scope: OperationScope = { ...withPrivacyMode(parsed.context, privacy()), workspace: true };
      const transcript = typeof parsed.data?.transcript === "string" ? parsed.data.transcript : "";
      store.setState({ owner: scope.userId, phase: "processing", transcript });
      inFlight.set(id, { scope, transcript, revision: store.getState().revision });
      const userUnchanged = () => auth.currentUser?.uid === scope.userId;
      let duplicate = false;
      try {
        const result = await processor.processTranscript({ id, transcript, context: scope }, getSetting, getAllTemplates);
        if (result.error === "Duplicate event") {
          duplicate = true;
          return;
        }
        if (!userUnchanged() || removed) return;
        if (result.success) {
          store.setState({ phase: "complete" });
          return;
        }
        if (result.error === OPERATION_CANCELLED || result.error === GENERATION_CANCELLED) return;
        const localId = await addLocalScribe({
          title: `Transcript · ${localDate()}`,
          content: transcript,
          expectedUserId: scope.userId,
        });
        setWorkspaceSavedNote(scope, { source: "local", id: String(localId) });
        store.setState({ phase: "error", error: SAVED_LOCALLY_TEXT });
      } catch {
        if (userUnchanged()) store.setState({ phase: "error", error: NOT_SAVED_TEXT });
      } finally {
        inFlight.delete(id);
        if (!duplicate) await finishStreamingOutput(scope).catch(() => undefined);
      }
    };

    const onPushTranscript = async (payload: unknown) => {
      const parsed = parseOperationEvent<TranscriptData>(payload);
      if (!parsed?.context) {
        void logMessage({ level: "debug", message: "Dictation transcript without a valid context dropped" }).catch(
          () => undefined,
        );
        return;
      }
      const scope = withPrivacyMode(parsed.context, privacy());
      const event = {
        id: typeof parsed.data?.id === "string" ? parsed.data.id : "",
        transcript: typeof parsed.data?.transcript === "string" ? parsed.data.transcript : "",
        context: scope,
      };
      const result = await processor.processTranscript(event, getSetting, getAllTemplates);
      if (!result.success && result.error !== "Duplicate event" && result.error !== OPERATION_CANCELLED) {
        await completeRecordingOperation(scope).catch(() => undefined);
      }
    };

    // A reload or close while a Home transcript is still unsaved: keep it and end the visit.
    const onPageHide = () => {
      for (const { scope, transcript, revision } of inFlight.values()) {
        if (store.getState().revision !== revision) continue;
        addLocalScribeOnHide({ title: `Transcript · ${localDate()}`, content: transcript, expectedUserId: scope.userId });
        finishStreamingOutputOnHide(scope);
      }
      inFlight.clear();
    };

    listenGuarded("workspace-transcript", (e) => void onWorkspaceTranscript(e.payload), stopped, (fn) =>
      unlisteners.push(fn),
    );
    listenGuarded("corvale-push-transcript", (e) => void onPushTranscript(e.payload), stopped, (fn) =>
      unlisteners.push(fn),
    );
    window.addEventListener("pagehide", onPageHide);
    return () => {
      removed = true;
      window.removeEventListener("pagehide", onPageHide);
      for (const unlisten of unlisteners.splice(0)) unlisten();
    };
  }, [enabled]);
}
