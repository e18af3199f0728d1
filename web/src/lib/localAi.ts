// The main window's client of the on-device note engine: a thin layer over the Uzu commands, and
// the availability check the privacy settings use. Nothing about the engine is cached here except
// that `initialize` ran; callers ask the back end each time.
import {
  checkUzuHealth,
  generateUzuMedicalNote,
  getUzuBaseUrl,
  getUzuStatus,
  initializeUzuSidecar,
  isPrivacyModeAvailable,
  startUzuSidecar,
  stopUzuSidecar,
  type UzuStatus,
} from "../commands/uzuSidecar";

export type LocalAiAvailability =
  | { state: "available" }
  | { state: "unavailable"; reason: string }
  | { state: "error"; reason: string };

export const LOCAL_AI_UNAVAILABLE_TEXT = "Local AI is unavailable on this device.";
export const LOCAL_AI_CHECK_FAILED_TEXT = "Could not check local AI availability. Try again.";
export const NOT_INITIALIZED_TEXT = "UzuClient not initialized. Call initialize() first.";
export const DEFAULT_MAX_TOKENS = 32768;

// The replies are typed success: true, yet a reply saying otherwise must still count as a failure.
interface LooseReply {
  success?: unknown;
  error?: unknown;
}
const failed = (reply: unknown) => (reply as LooseReply | null)?.success === false;
const replyError = (reply: unknown) => {
  const error = (reply as LooseReply | null)?.error;
  return typeof error === "string" && error ? error : null;
};

/** Never rejects. */
export async function checkLocalAiAvailability(): Promise<LocalAiAvailability> {
  try {
    if (await isPrivacyModeAvailable()) return { state: "available" };
    const reply = await getUzuStatus();
    if (failed(reply)) throw new Error("status failed");
    const reason = reply.status?.error;
    return { state: "unavailable", reason: reason ? reason : LOCAL_AI_UNAVAILABLE_TEXT };
  } catch {
    return { state: "error", reason: LOCAL_AI_CHECK_FAILED_TEXT };
  }
}

export class UzuClient {
  initialized = false;

  private requireInitialized() {
    if (!this.initialized) throw new Error(NOT_INITIALIZED_TEXT);
  }

  async initialize(): Promise<void> {
    await initializeUzuSidecar();
    this.initialized = true;
  }

  async start(modelPath: string, port?: number | null): Promise<void> {
    this.requireInitialized();
    const availability = await checkLocalAiAvailability();
    if (availability.state !== "available") throw new Error(availability.reason);
    const reply = await startUzuSidecar({ model_path: modelPath, port: port ? port : null });
    if (failed(reply)) throw new Error(replyError(reply) ?? "Failed to start Uzu sidecar");
  }

  /** Never fails. */
  async stop(): Promise<void> {
    try {
      const reply = await stopUzuSidecar();
      if (failed(reply)) throw new Error(replyError(reply) ?? "Failed to stop Uzu sidecar");
    } catch {
      // Stopping is best effort: whoever abandons a generation must not fail on it.
    }
  }

  async getStatus(): Promise<UzuStatus> {
    this.requireInitialized();
    return (await getUzuStatus()).status;
  }

  async getBaseUrl(): Promise<string | null> {
    this.requireInitialized();
    try {
      return await getUzuBaseUrl();
    } catch {
      return null;
    }
  }

  async checkHealth(): Promise<boolean> {
    try {
      return await checkUzuHealth();
    } catch {
      return false;
    }
  }

  async generateMedicalNote(
    transcript: string,
    templateName?: string | null,
    templateContent?: string | null,
    maxTokens?: number | null,
  ): Promise<string> {
    this.requireInitialized();
    return generateUzuMedicalNote({
      transcript,
      templateName: templateName ? templateName : null,
      templateContent: templateContent ? templateContent : null,
      maxTokens: maxTokens ? maxTokens : DEFAULT_MAX_TOKENS,
    });
  }

  isAvailable(): Promise<boolean> {
    return isPrivacyModeAvailable();
  }
}

export const uzuClient = new UzuClient();
