// Operation contexts: what ties a back-end answer or event to the operation that asked for it,
// and the check that an operation is still the current one.
import { getSettings } from "../commands/settings";
import { validateOperationContext, type OperationContext } from "../commands/userSession";
import { auth } from "../identity/identity";

export type { OperationContext };

export interface OperationScope extends OperationContext {
  privacyModeEnabled?: boolean;
  workspace?: boolean;
}

export class OperationCancelledError extends Error {
  constructor() {
    super("Operation cancelled");
    this.name = "OperationCancelledError";
  }
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function isOperationContext(value: unknown): value is OperationContext {
  if (!isObject(value)) return false;
  const { userId, operationId, userGeneration, recordingGeneration } = value;
  return (
    typeof userId === "string" &&
    userId.length > 0 &&
    typeof operationId === "string" &&
    operationId.length > 0 &&
    Number.isSafeInteger(userGeneration) &&
    Number.isSafeInteger(recordingGeneration)
  );
}

export interface ParsedOperationEvent<T = unknown> {
  context: OperationContext | null;
  data: T;
}

export function parseOperationEvent<T = unknown>(payload: unknown): ParsedOperationEvent<T> | null {
  if (!isObject(payload)) return null;
  const candidate = "context" in payload ? payload.context : payload.operationContext;
  if (!isOperationContext(candidate)) return null;
  if ("data" in payload || "payload" in payload) {
    return { context: candidate, data: ("data" in payload ? payload.data : payload.payload) as T };
  }
  const { context: _c, operationContext: _o, ...rest } = payload;
  return { context: candidate, data: rest as T };
}

export function toOperationContext(context: OperationContext): OperationContext {
  return {
    userId: context.userId,
    userGeneration: context.userGeneration,
    recordingGeneration: context.recordingGeneration,
    operationId: context.operationId,
  };
}

export function withPrivacyMode(context: OperationContext, privacyModeEnabled: boolean): OperationScope {
  return { ...context, privacyModeEnabled };
}

/** Completes while the operation is current; otherwise throws OperationCancelledError, whatever the cause. */
export async function assertOperationCurrent(context: OperationScope): Promise<void> {
  if (auth.currentUser?.uid !== context.userId) throw new OperationCancelledError();
  let valid: boolean;
  let settings: { privacy_mode_enabled?: unknown } | null;
  try {
    [valid, settings] = await Promise.all([validateOperationContext(toOperationContext(context)), getSettings()]);
  } catch {
    throw new OperationCancelledError();
  }
  if (!valid) throw new OperationCancelledError();
  if (auth.currentUser?.uid !== context.userId) throw new OperationCancelledError();
  if (Boolean(settings?.privacy_mode_enabled) !== Boolean(context.privacyModeEnabled)) throw new OperationCancelledError();
}
