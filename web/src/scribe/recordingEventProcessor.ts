// The last stretch of a visit or a dictation in the main window: a finished transcript becomes a
// note. One processor per window (`getInstance`) takes one transcript at a time, checks that the
// event belongs to the operation that is still current, reads the AI Scribe settings, and either
// saves the plain transcript or runs a generation path (noteGeneration.ts): the cloud, or the
// device while privacy mode is on. It never falls back to the cloud in privacy mode.
//
// Freshness instead of locks: `generation` only grows (cancelGeneration); work started under an
// older value ends at its next check. Every awaited step with an outside effect (paste, save,
// report) is guarded by assertCurrentOperation before and after, so nothing is pasted or saved for
// an operation that was cancelled or replaced meanwhile.
//
// Result errors callers rely on: "Unscoped transcript event", "Duplicate event", "Streaming
// session active", "Processing already in progress", "Processing cooldown active", "Transcript is
// empty", "No authenticated Firebase user", "Generation cancelled", "Operation cancelled", and the
// two privacy-mode refusals below.
import { logMessage as logMessageCommand } from "../commands/app";
import { copyOperationText } from "../commands/clipboard";
import { addLocalScribe } from "../commands/localScribes";
import { hideRecordingOverlayCommand, reportRecordingError, setOverlayState } from "../commands/overlay";
import { getSettings } from "../commands/settings";
import { completeRecordingOperation, getCurrentUser } from "../commands/userSession";
import { isPrivacyModeAvailable } from "../commands/uzuSidecar";
import { auth } from "../identity/identity";
import { uzuClient } from "../lib/localAi";
import {
  assertOperationCurrent,
  OperationCancelledError,
  toOperationContext,
  type OperationScope,
} from "../lib/operation";
import { redactForLog } from "../lib/redact";
import { createConversation } from "../noteformat/conversations";
import { isDebugMode } from "../stores/settingsStore";
import { setWorkspaceSavedNote } from "../stores/workspaceRecordingStore";
import { chartContextEntry, generateLocalScribe, generateScribeNote, type TemplateRecord } from "./noteGeneration";
import type { GenerationOwner } from "./readStream";

export interface TranscriptEvent {
  id: string;
  transcript: string;
  context: OperationScope;
}

export interface ProcessingResult {
  success: boolean;
  error?: string;
  contentLength?: number;
}

export type GetSetting = <T = unknown>(key: string) => T | undefined;
export type GetAllTemplates = () => unknown[];

export const NO_TEMPLATE_TEXT =
  "Choose an AI Scribe template in Settings. Your transcript is available; no formatted note was generated.";
export const TEMPLATE_UNAVAILABLE_TEXT =
  "Your selected AI Scribe template is unavailable. Choose a template in Settings. Your transcript is available.";
export const PRIVACY_CHECK_FAILED_TEXT =
  "Could not check local AI availability. Privacy Mode requires local AI. Try again.";
export const PRIVACY_UNAVAILABLE_TEXT = "Privacy Mode is unavailable. Local AI is required.";
export const WORKSPACE_FAILED_TEXT = "The note could not be generated. Check your template and connection.";
export const DICTATION_FAILED_TEXT =
  "The note could not be generated. Use Copy Last Scribe in the tray to recover the transcript. Check your template and connection.";

export const GENERATION_CANCELLED = "Generation cancelled";
export const OPERATION_CANCELLED = "Operation cancelled";

const fail = (error: string): ProcessingResult => ({ success: false, error });
const isCancellation = (error: string | undefined) => error === GENERATION_CANCELLED || error === OPERATION_CANCELLED;

/** The locale's short date, as note titles carry it. */
export function localDate(date = new Date()): string {
  return new Intl.DateTimeFormat(undefined, { dateStyle: "short" }).format(date);
}

function templateRecord(entry: Record<string, unknown>): TemplateRecord {
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  return {
    id: text(entry.id),
    name: text(entry.name),
    description: text(entry.description),
    content: text(entry.content),
    group: typeof entry.group === "string" && entry.group ? entry.group : "public",
    created: (entry.created as string | undefined) ?? null,
    updated: (entry.updated as string | undefined) ?? null,
  };
}

export class RecordingEventProcessor implements GenerationOwner {
  private static instance: RecordingEventProcessor | null = null;

  static getInstance(): RecordingEventProcessor {
    if (!RecordingEventProcessor.instance) RecordingEventProcessor.instance = new RecordingEventProcessor();
    return RecordingEventProcessor.instance;
  }

  /** For tests: a fresh processor on the next getInstance. */
  static resetForTests(): void {
    RecordingEventProcessor.instance = null;
  }

  processingState = { isProcessing: false, lastProcessedTime: 0 };
  processedEventIds = new Set<string>();
  processingEventIds = new Set<string>();
  activeStreamingSessions = new Set<string>();
  generation = 0;
  activeReader: ReadableStreamDefaultReader<Uint8Array> | null = null;
  activeAbortController: AbortController | null = null;
  readonly PROCESSING_COOLDOWN = 500;
  readonly STREAM_TIMEOUT = 30000;
  readonly MAX_TRACKED_EVENTS = 100;

  addActiveStreamingSession(id: string): void {
    this.activeStreamingSessions.add(id);
  }

  removeActiveStreamingSession(id: string): void {
    this.activeStreamingSessions.delete(id);
  }

  clearActiveStreamingSessions(): void {
    this.activeStreamingSessions.clear();
  }

  /** Makes all work in progress stale; a request already handed to the host runs on, unheard. */
  cancelGeneration(): void {
    this.generation += 1;
    const reader = this.activeReader;
    const controller = this.activeAbortController;
    this.activeReader = null;
    this.activeAbortController = null;
    controller?.abort();
    if (reader) {
      try {
        void reader.cancel().catch(() => undefined);
      } catch {
        // A released reader has nothing left to cancel.
      }
    }
    void uzuClient.stop();
  }

  isGenerationCurrent(g: number, user: string): boolean {
    return this.generation === g && auth.currentUser?.uid === user;
  }

  async assertCurrentOperation(scope: OperationScope, g: number): Promise<void> {
    if (!this.isGenerationCurrent(g, scope.userId)) throw new OperationCancelledError();
    await assertOperationCurrent(scope);
    if (!this.isGenerationCurrent(g, scope.userId)) throw new OperationCancelledError();
  }

  /** The identity service, the host's session and the privacy setting all still agree. */
  async validateBackendContext(user: string, privacy: boolean): Promise<boolean> {
    if (auth.currentUser?.uid !== user) return false;
    try {
      const [current, settings] = await Promise.all([getCurrentUser(), getSettings()]);
      return (
        current === user && Boolean(settings?.privacy_mode_enabled) === privacy && auth.currentUser?.uid === user
      );
    } catch {
      return false;
    }
  }

  validateProcessingConditions(transcript: string): string | null {
    if (this.processingState.isProcessing) {
      this.logMessage("info", "Processing already in progress, rejecting new transcript");
      return "Processing already in progress";
    }
    const since = Date.now() - this.processingState.lastProcessedTime;
    if (since < this.PROCESSING_COOLDOWN) {
      this.logMessage("info", `Processing cooldown active (${this.PROCESSING_COOLDOWN - since}ms remaining)`);
      return "Processing cooldown active";
    }
    if (transcript.trim() === "") return "Transcript is empty";
    if (!auth.currentUser) return "No authenticated Firebase user";
    return null;
  }

  async processTranscript(
    event: TranscriptEvent,
    getSetting: GetSetting,
    getAllTemplates: GetAllTemplates,
  ): Promise<ProcessingResult> {
    if (!event || !event.id || typeof event.transcript !== "string" || !event.context) {
      return fail("Unscoped transcript event");
    }
    const g = this.generation;
    const { id, transcript } = event;
    const scope = event.context;
    const user = scope.userId;

    if (this.processedEventIds.has(id) || this.processingEventIds.has(id)) {
      this.logMessage("warn", `Duplicate event ${id} ignored`);
      if (!this.processingState.isProcessing && this.activeStreamingSessions.size === 0) this.dismissOverlay();
      return fail("Duplicate event");
    }
    if (this.activeStreamingSessions.size > 0) {
      this.logMessage("info", `Ignoring traditional event ${id} - streaming session active`);
      return fail("Streaming session active");
    }
    this.logMessage("info", `Processing traditional event ${id}`);
    this.processingEventIds.add(id);

    let claimed = false;
    let started = false;
    let completed = false;
    try {
      const invalid = this.validateProcessingConditions(transcript);
      if (invalid) {
        this.logMessage("warn", invalid);
        this.dismissOverlay();
        return fail(invalid);
      }
      // Claimed before the first await: a second transcript arriving meanwhile is refused.
      this.processingState.isProcessing = true;
      claimed = true;
      await this.assertCurrentOperation(scope, g);
      started = true;

      const aiScribe = Boolean(getSetting("ai_scribe_enabled"));
      const templateName = getSetting<unknown>("ai_scribe_default_template");
      const privacy = Boolean(getSetting("privacy_mode_enabled"));
      if (privacy !== Boolean(scope.privacyModeEnabled) || auth.currentUser?.uid !== user) {
        throw new OperationCancelledError();
      }
      await this.assertCurrentOperation(scope, g);
      if (aiScribe) this.setOverlayState("generating");

      const saveOnly = async (report: string | null) => {
        await this.saveTranscriptWithoutGeneration(user, transcript, privacy, scope);
        if (report) await reportRecordingError({ context: toOperationContext(scope), message: report }).catch(() => undefined);
        await this.assertCurrentOperation(scope, g);
        this.dismissOverlay();
        completed = true;
        return { success: true };
      };
      if (!aiScribe) return await saveOnly(null);
      const wanted = typeof templateName === "string" ? templateName.trim().toLowerCase() : "";
      if (!wanted) return await saveOnly(NO_TEMPLATE_TEXT);
      const entry = getAllTemplates().find((t): t is Record<string, unknown> => {
        const name = (t as { name?: unknown } | null)?.name;
        return typeof name === "string" && name.trim().toLowerCase() === wanted;
      });
      if (!entry) return await saveOnly(TEMPLATE_UNAVAILABLE_TEXT);
      const template = templateRecord(entry);

      if (privacy) {
        let available: boolean;
        try {
          available = await isPrivacyModeAvailable();
        } catch {
          this.logMessage("warn", "Could not check Privacy Mode availability; refusing cloud fallback");
          this.dismissOverlay();
          return fail(PRIVACY_CHECK_FAILED_TEXT);
        }
        if (!available) {
          this.logMessage("warn", "Privacy Mode is unavailable; refusing cloud fallback");
          this.dismissOverlay();
          return fail(PRIVACY_UNAVAILABLE_TEXT);
        }
      }
      const local = privacy;
      await this.assertCurrentOperation(scope, g);
      if (!this.isGenerationCurrent(g, user) || !(await this.validateBackendContext(user, local))) {
        return fail(GENERATION_CANCELLED);
      }

      let result: ProcessingResult;
      if (local) {
        result = await generateLocalScribe(this, transcript, template, user, g, scope);
      } else {
        if (!(await this.validateBackendContext(user, false))) return fail(GENERATION_CANCELLED);
        await this.assertCurrentOperation(scope, g);
        const chart = chartContextEntry(user);
        const conversationId = await createConversation({
          userId: user,
          transcriptText: transcript,
          prompt: { ...template },
          additionalContext: chart ? [chart] : [],
        });
        await this.assertCurrentOperation(scope, g);
        result = await generateScribeNote(this, conversationId, transcript, template, user, g, scope);
      }

      if (result.success) {
        this.logMessage("info", "🎉 Scribe processing completed successfully");
        this.processingState.lastProcessedTime = Date.now();
        completed = true;
        return result;
      }
      if (isCancellation(result.error)) return result;
      this.logMessage("error", `❌ Generation failed: ${result.error}`);
      this.dismissOverlay();
      return result;
    } catch (error) {
      if (error instanceof OperationCancelledError) return fail(OPERATION_CANCELLED);
      const message = error instanceof Error && error.message ? error.message : "Unknown error";
      this.logMessage("error", `❌ Failed to process transcript: ${message}`);
      this.dismissOverlay();
      return fail(message);
    } finally {
      this.processingEventIds.delete(id);
      if (completed) {
        this.processedEventIds.add(id);
        if (this.processedEventIds.size > this.MAX_TRACKED_EVENTS) {
          this.processedEventIds = new Set([...this.processedEventIds].slice(-50));
        }
      }
      if (claimed) this.processingState.isProcessing = false;
      if (started) {
        const context = toOperationContext(scope);
        if (!completed && this.isGenerationCurrent(g, user)) {
          const message = scope.workspace ? WORKSPACE_FAILED_TEXT : DICTATION_FAILED_TEXT;
          await reportRecordingError({ context, message }).catch(() => undefined);
        }
        if (!scope.workspace) await completeRecordingOperation(context).catch(() => undefined);
      }
      this.logMessage("info", "🔄 Processing state reset");
    }
  }

  /** The transcript kept as it is: on the clipboard for a dictation, and as a note. */
  async saveTranscriptWithoutGeneration(
    user: string,
    transcript: string,
    privacy: boolean,
    scope: OperationScope,
  ): Promise<void> {
    if (!scope.workspace) {
      await assertOperationCurrent(scope);
      await copyOperationText({ content: transcript, context: toOperationContext(scope) });
    }
    if (privacy) {
      if (scope.workspace) {
        const id = await addLocalScribe({ title: `Note · ${localDate()}`, content: transcript, expectedUserId: user });
        setWorkspaceSavedNote(scope, { source: "local", id: String(id) });
      }
      this.logMessage("info", "Privacy Mode enabled; skipping cloud conversation persistence");
      return;
    }
    if (!(await this.validateBackendContext(user, false))) throw new Error("Persistence cancelled");
    const id = await createConversation({ userId: user, transcriptText: transcript });
    setWorkspaceSavedNote(scope, { source: "cloud", id });
  }

  setOverlayState(state: string): void {
    void setOverlayState(state).catch(() => undefined);
  }

  dismissOverlay(): void {
    void hideRecordingOverlayCommand().catch(() => undefined);
  }

  /** Clinical text never reaches the log in the clear unless debug mode is on. */
  logMessage(level: string, message: string): void {
    const text = isDebugMode() ? message : redactForLog(message);
    void logMessageCommand({ level, message: text }).catch(() => undefined);
  }
}
