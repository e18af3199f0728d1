// The two roads from a transcript to a generated note, run by the recording-event processor:
// the cloud (POST /api/chat/generate?mode=NORMAL of the web back end) and the device (the local
// AI client, privacy mode). Both deliver the note into the user's field (never for a Home
// recording, whose note stays in the app) and save it exactly once: a cloud note on the cloud
// road, a local note on the device road or when the cloud save fails.
//
// Cancellation (OperationCancelledError, or the result "Generation cancelled") propagates
// unchanged; nothing is pasted or saved after it. Result errors: "HTTP {status}: {text}",
// "No generated content", the reading errors of readStream.ts, "Generated content could not be
// persisted", and the device road's texts below.
import { pasteMarkdownAsPlain } from "../commands/clipboard";
import { addLocalScribe } from "../commands/localScribes";
import { getAvailableModels, getModelPath } from "../commands/models";
import { getSettings, type AppSettings } from "../commands/settings";
import { db } from "../identity/identity";
import { apiUrl, authorizedFetch } from "../lib/authorizedFetch";
import { errorText } from "../lib/errorText";
import { uzuClient } from "../lib/localAi";
import { pasteMarkdownAsRichText, pasteResultMessage } from "../lib/notePaste";
import { OperationCancelledError, toOperationContext, type OperationScope } from "../lib/operation";
import { conversationPath, transcriptToChunks, type ConversationItem } from "../noteformat/conversations";
import { nowIso, openRecord, sealRecord } from "../noteformat/noteEncryption";
import { useChartContextStore } from "../stores/chartContextStore";
import { useScribesStore } from "../stores/scribesStore";
import { setWorkspaceSavedNote } from "../stores/workspaceRecordingStore";
import { normalizeGeneratedContent, readStreamWithTimeout, type GenerationOwner } from "./readStream";

export const GENERATE_PATH = "/api/chat/generate?mode=NORMAL";

export const DESKTOP_OUTPUT_REQUIREMENTS = [
  "Desktop output requirements:",
  "- Follow every structure, section, ordering, and formatting instruction in the selected template exactly.",
  "- Return only the completed note, expressed as Markdown so its requested formatting can be converted to rich text.",
  "- Use Markdown headings, bold labels, lists, and paragraphs only where the template requests those structures.",
  "- Do not add, repeat, or substitute generic SOAP sections when the selected template specifies a different structure.",
].join("\n");

export const NOT_PERSISTED_TEXT = "Generated content could not be persisted";
export const NO_UZU_MODEL_TEXT = "No Uzu model downloaded. Please download a model in Settings → Privacy Mode.";
export const OFFLINE_UNSUPPORTED_TEXT = "Offline AI is not supported on this device. Please use cloud processing instead.";

export interface TemplateRecord {
  id: string;
  name: string;
  description: string;
  content: string;
  group: string;
  created: string | null;
  updated: string | null;
}

export interface GenerationResult {
  success: boolean;
  error?: string;
  contentLength?: number;
}

/** What the roads need of the processor. */
export interface GenerationProcessor extends GenerationOwner {
  activeAbortController: AbortController | null;
  assertCurrentOperation(scope: OperationScope, g: number): Promise<void>;
  validateBackendContext(user: string, privacy: boolean): Promise<boolean>;
  logMessage(level: string, message: string): void;
}

const fail = (error: string): GenerationResult => ({ success: false, error });
const cancelled = () => fail("Generation cancelled");
const messageOf = (error: unknown) => (error instanceof Error && error.message ? error.message : "Unknown error");

/** The pulled chart context of `user` as one additional-context entry, or null. */
export function chartContextEntry(user: string): { content: string } | null {
  const context = useChartContextStore.getState().chartContextFor(user);
  if (!context) return null;
  return { content: `Pulled EMR Chart Context (${context.appName} - ${context.windowTitle}):\n${context.content}` };
}

export function generationBody(
  conversationId: string,
  transcript: string,
  template: TemplateRecord,
  chart: { content: string } | null,
  now = new Date(),
) {
  const content = template.content ? `${template.content}\n\n${DESKTOP_OUTPUT_REQUIREMENTS}` : DESKTOP_OUTPUT_REQUIREMENTS;
  return {
    prompt: { ...template, content },
    conversation: {
      id: conversationId,
      medicalContext: {
        transcript: transcriptToChunks(transcript, "en"),
        additionalContext: chart ? [chart] : [],
      },
      messages: [],
      name: now.toLocaleString(),
      created: now.toISOString(),
      updated: now.toISOString(),
      folderId: null,
      type: "data",
    },
  };
}

/** The note into the user's field; failures are logged, never fatal, except a cancellation. */
export async function deliverGeneratedNote(
  p: GenerationProcessor,
  note: string,
  settings: Partial<AppSettings> | null,
  scope: OperationScope,
  g: number,
): Promise<void> {
  if (scope.workspace) return;
  const plain = () => pasteMarkdownAsPlain({ markdown: note, context: toOperationContext(scope) });
  try {
    await p.assertCurrentOperation(scope, g);
    const result = settings?.rich_text_enabled === false ? await plain() : await pasteMarkdownAsRichText(note, scope);
    p.logMessage("info", pasteResultMessage(result) ?? `Paste answered ${String(result)}`);
    await p.assertCurrentOperation(scope, g);
  } catch (error) {
    if (error instanceof OperationCancelledError) throw error;
    const text = errorText(error);
    if (text.includes("ACCESSIBILITY_NOT_GRANTED")) {
      p.logMessage(
        "warn",
        "⚠️ Accessibility not granted - enable in System Settings → Privacy & Security → Accessibility, then restart the app.",
      );
      return;
    }
    p.logMessage("error", `❌ Failed to insert content: ${text}`);
    try {
      await p.assertCurrentOperation(scope, g);
      const result = await plain();
      await p.assertCurrentOperation(scope, g);
      p.logMessage("info", `📋 Fallback: ${pasteResultMessage(result) ?? String(result)}`);
    } catch (retryError) {
      if (retryError instanceof OperationCancelledError) throw retryError;
      p.logMessage("error", `❌ Fallback insertion also failed: ${errorText(retryError)}`);
    }
  }
}

/** Appends the request and the note to the conversation, sealed again. */
export async function saveGeneratedContentToFirestore(
  p: GenerationProcessor,
  user: string,
  conversationId: string,
  template: TemplateRecord,
  note: string,
  scope: OperationScope,
  g: number,
): Promise<void> {
  try {
    await p.assertCurrentOperation(scope, g);
    const path = conversationPath(user, conversationId);
    // In a transaction, so that an edit made elsewhere meanwhile is kept: the two messages are
    // appended again to whatever the conversation holds when the write applies.
    const updated = await db.runTransaction(async (tx) => {
      const stored = await tx.get(path);
      await p.assertCurrentOperation(scope, g);
      if (!stored.exists || !stored.data) throw new Error(`Conversation ${conversationId} not found`);
      const record = openRecord(stored.data, user);
      const now = nowIso();
      const messages = Array.isArray(record.messages) ? [...record.messages] : [];
      messages.push(
        {
          role: "user",
          content: template.content || `Generate a ${template.name}`,
          prompt: { name: template.name, id: template.id },
          created: now,
        },
        { role: "assistant", content: note, streaming: false, completed: true, created: now },
      );
      const next: Record<string, unknown> = { ...record, messages, updated: now };
      const sealed = sealRecord(next, user);
      await p.assertCurrentOperation(scope, g);
      tx.update(path, sealed);
      return next;
    });
    await p.assertCurrentOperation(scope, g);
    try {
      useScribesStore.getState().upsertOptimistic(user, {
        ...updated,
        id: conversationId,
        created: typeof updated.created === "string" ? updated.created : null,
        updated: typeof updated.updated === "string" ? updated.updated : null,
        archived: updated.archived === true,
        __pending: false,
        __decryptError: false,
        __wasEncrypted: true,
      } as ConversationItem);
    } catch {
      // The live query brings the note in anyway.
    }
  } catch (error) {
    if (error instanceof OperationCancelledError) throw error;
    p.logMessage("error", `Failed to save generated content: ${messageOf(error)}`);
    throw error;
  }
}

/** A local note in place of the cloud one; false when that fails too. */
export async function saveLocalFallback(
  p: GenerationProcessor,
  note: string,
  template: TemplateRecord,
  scope: OperationScope,
  g: number,
): Promise<boolean> {
  try {
    await p.assertCurrentOperation(scope, g);
    const id = await addLocalScribe({
      title: `${template.name} - ${new Date().toLocaleString()}`,
      content: note,
      templateName: template.name,
      expectedUserId: scope.userId,
    });
    await p.assertCurrentOperation(scope, g);
    setWorkspaceSavedNote(scope, { source: "local", id: String(id) });
    return true;
  } catch (error) {
    if (error instanceof OperationCancelledError) throw error;
    p.logMessage("error", `Failed to save durable local fallback: ${errorText(error)}`);
    return false;
  }
}

/** The cloud road. */
export async function generateScribeNote(
  p: GenerationProcessor,
  conversationId: string,
  transcript: string,
  template: TemplateRecord,
  user: string,
  g: number,
  scope: OperationScope,
): Promise<GenerationResult> {
  let controller: AbortController | null = null;
  try {
    await p.assertCurrentOperation(scope, g);
    if (!p.isGenerationCurrent(g, user) || !(await p.validateBackendContext(user, false))) return cancelled();
    const chart = chartContextEntry(user);
    controller = new AbortController();
    p.activeAbortController = controller;
    await p.assertCurrentOperation(scope, g);
    const reply = await authorizedFetch(await apiUrl(GENERATE_PATH), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(generationBody(conversationId, transcript, template, chart)),
      signal: controller.signal,
    });
    await p.assertCurrentOperation(scope, g);
    if (!reply.ok) {
      let text: string;
      try {
        text = await reply.text();
      } catch {
        text = "Unknown error";
      }
      p.logMessage("error", `❌ Corvale API failed ${reply.status}: ${text}`);
      return fail(`HTTP ${reply.status}: ${text}`);
    }
    const read = await readStreamWithTimeout(reply, g, user, p);
    if (!read.success || !read.content) {
      p.logMessage("error", `❌ Stream processing failed: ${read.error ?? "No content"}`);
      return fail(read.error ?? "No generated content");
    }
    const note = await normalizeGeneratedContent(read.content);
    if (!p.isGenerationCurrent(g, user)) return cancelled();

    if (!scope.workspace) {
      try {
        const settings = await getSettings();
        await deliverGeneratedNote(p, note, settings, scope, g);
      } catch (error) {
        if (error instanceof OperationCancelledError) throw error;
        p.logMessage("warn", `⚠️ Failed to get settings or insert: ${errorText(error)}`);
      }
    }

    try {
      if (!(await p.validateBackendContext(user, false))) throw new Error("Generation cancelled");
      await saveGeneratedContentToFirestore(p, user, conversationId, template, note, scope, g);
      setWorkspaceSavedNote(scope, { source: "cloud", id: conversationId });
    } catch (error) {
      if (error instanceof OperationCancelledError) throw error;
      p.logMessage("warn", `⚠️ Failed to save generated content (insertion already attempted): ${errorText(error)}`);
      if (!(await saveLocalFallback(p, note, template, scope, g))) return fail(NOT_PERSISTED_TEXT);
    }
    p.logMessage("info", `🎉 Generation completed: ${note.length} chars`);
    return { success: true, contentLength: note.length };
  } catch (error) {
    if (error instanceof OperationCancelledError) throw error;
    const message = messageOf(error);
    p.logMessage("error", `Error calling Corvale generation: ${message}`);
    return fail(message);
  } finally {
    if (controller && p.activeAbortController === controller) p.activeAbortController = null;
  }
}

async function downloadedUzuModels() {
  const models = await getAvailableModels();
  return models.filter((m) => m.engine_type === "Uzu" && m.is_downloaded);
}

/** Local AI answers here and a model of engine type "Uzu" is downloaded; any failure is false. */
export async function shouldUseUzu(): Promise<boolean> {
  try {
    if (!(await uzuClient.isAvailable())) return false;
    return (await downloadedUzuModels()).length > 0;
  } catch {
    return false;
  }
}

export function preferredUzuModel<T extends { id: string }>(models: T[]): T | undefined {
  for (const part of ["qwen3-4b", "qwen3", "smollm2"]) {
    const found = models.find((m) => m.id.includes(part));
    if (found) return found;
  }
  return models[0];
}

export async function generateWithUzu(
  p: GenerationProcessor,
  transcript: string,
  template: TemplateRecord,
  user: string,
  g: number,
  scope: OperationScope,
): Promise<GenerationResult> {
  try {
    await p.assertCurrentOperation(scope, g);
    let status = null;
    try {
      status = await uzuClient.getStatus();
    } catch (error) {
      p.logMessage("warn", `⚠️ Could not check Uzu status: ${errorText(error)}`);
    }
    if (!status || !status.is_running) {
      try {
        await uzuClient.initialize();
        const model = preferredUzuModel(await downloadedUzuModels());
        if (!model) throw new Error(NO_UZU_MODEL_TEXT);
        await uzuClient.start(await getModelPath(model.id));
      } catch (error) {
        p.logMessage("error", `❌ Failed to initialize Uzu: ${errorText(error)}`);
        throw error;
      }
    }
    const raw = await uzuClient.generateMedicalNote(transcript, template.name, template.content || null);
    const note = await normalizeGeneratedContent(raw);
    if (!p.isGenerationCurrent(g, user) || !(await p.validateBackendContext(user, true))) return cancelled();

    await p.assertCurrentOperation(scope, g);
    const settings = await getSettings();
    await p.assertCurrentOperation(scope, g);
    await deliverGeneratedNote(p, note, settings, scope, g);

    try {
      await p.assertCurrentOperation(scope, g);
      const id = await addLocalScribe({
        title: `${template.name} - ${new Date().toLocaleString()}`,
        content: note,
        templateName: template.name,
        expectedUserId: user,
      });
      await p.assertCurrentOperation(scope, g);
      setWorkspaceSavedNote(scope, { source: "local", id: String(id) });
    } catch (error) {
      if (error instanceof OperationCancelledError) throw error;
      p.logMessage("error", `⚠️ Failed to save offline note locally: ${errorText(error)}`);
      return fail(NOT_PERSISTED_TEXT);
    }
    return { success: true, contentLength: note.length };
  } catch (error) {
    if (error instanceof OperationCancelledError) throw error;
    const message = errorText(error) || "Unknown error";
    p.logMessage("error", `❌ Uzu generation failed: ${message}`);
    return fail(message);
  }
}

/** The device road. */
export async function generateLocalScribe(
  p: GenerationProcessor,
  transcript: string,
  template: TemplateRecord,
  user: string,
  g: number,
  scope: OperationScope,
): Promise<GenerationResult> {
  try {
    if (!(await shouldUseUzu())) {
      p.logMessage("error", "❌ Offline AI is not available on this device");
      return fail(OFFLINE_UNSUPPORTED_TEXT);
    }
    return await generateWithUzu(p, transcript, template, user, g, scope);
  } catch (error) {
    if (error instanceof OperationCancelledError) throw error;
    const message = errorText(error) || "Unknown error";
    p.logMessage("error", `❌ Local generation failed: ${message}`);
    return fail(message);
  }
}
