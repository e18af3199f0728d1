// The rules of the sign-in screens that do not depend on rendering.

/** The authenticator code as typed or pasted: its digits only, at most six. */
export function codeDigits(value: string): string {
  return value.replace(/\D/g, "").slice(0, 6);
}

/** A browser sign-in that the user cancelled shows nothing. */
export function browserFailureToShow(message: string): string | null {
  return message.toLowerCase().includes("cancelled") ? null : message;
}

export function failureMessage(error: unknown, fallback: string): string {
  if (typeof error === "string" && error) return error;
  if (error instanceof Error && error.message) return error.message;
  return fallback;
}

export const STARTUP_NOTICE_MS = 25_000;

/** The start-up screen's message: the error, else the long-wait notice once timed out. */
export function startupMessage(step: string, error: string | null | undefined, timedOut: boolean): string | null {
  if (error) return error;
  if (timedOut) return `${step.replace("…", "")} is taking too long. Check your connection and retry.`;
  return null;
}
