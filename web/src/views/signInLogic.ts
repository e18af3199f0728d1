// The rules of the sign-in screens that do not depend on rendering.

/** The authenticator code as typed or pasted: its digits only, at most six. */
export function codeDigits(value: string): string {
  return value.replace(/\D/g, "").slice(0, 6);
}

/** A browser sign-in that the user cancelled shows nothing. */
export function browserFailureToShow(message: string): string | null {
  return message.toLowerCase().includes("cancelled") ? null : message;
}

// The identity client's failures by code, in words a clinician can act on; its own texts are
// "Firebase: Error (auth/...)." and name no next step, so a code not listed here shows the
// caller's plain fallback rather than that text.
const IDENTITY_FAILURES: Record<string, string> = {
  "auth/invalid-credential": "The email address or password is incorrect.",
  "auth/invalid-login-credentials": "The email address or password is incorrect.",
  "auth/wrong-password": "The email address or password is incorrect.",
  "auth/user-not-found": "The email address or password is incorrect.",
  "auth/invalid-email": "Enter a valid email address.",
  "auth/user-disabled": "This account has been disabled.",
  "auth/too-many-requests": "Too many attempts. Wait a moment, then try again.",
  "auth/missing-password": "Enter your password.",
  "auth/invalid-verification-code": "Invalid verification code. Please try again.",
  "auth/missing-code": "Invalid verification code. Please try again.",
  "auth/network-request-failed": "Couldn’t reach the sign-in service. Check your connection and try again.",
  "auth/timeout": "Couldn’t reach the sign-in service. Check your connection and try again.",
};

export function failureMessage(error: unknown, fallback: string): string {
  const code = typeof error === "object" && error !== null ? (error as { code?: unknown }).code : undefined;
  if (typeof code === "string" && code.startsWith("auth/")) return IDENTITY_FAILURES[code] ?? fallback;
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
