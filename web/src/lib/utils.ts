// Small utilities shared by every page: time limits, the debug flag, log redaction and the
// machine prefix of accessibility errors.

/** Settles as `promise` does within `ms`, else rejects with `message`. The operation itself goes on. */
export function withTimeout<T>(promise: Promise<T>, ms: number, message: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(message)), ms);
    promise.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}

export const ACCESSIBILITY_PREFIX = "ACCESSIBILITY_NOT_GRANTED:";

export function isAccessibilityError(message: string): boolean {
  return message.startsWith(ACCESSIBILITY_PREFIX);
}

/** The text to show for an error: the accessibility prefix and the blanks after it removed. */
export function displayError(error: unknown): string {
  const text = errorText(error);
  return isAccessibilityError(text) ? text.slice(ACCESSIBILITY_PREFIX.length).replace(/^\s+/, "") : text;
}

/** Command failures arrive as texts, local ones as Error objects. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

const EMAIL = /[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,}/gi;
const PHONE = /\+?\d[\d\s().-]{6,}\d/g;
const LONG_ID = /\b\d{8,}\b/g;
const ADDRESS = /\b\d{1,5}\s+(?:[A-Za-z]+\s){1,3}(?:Street|St|Ave|Avenue|Rd|Road|Blvd|Drive|Dr)\b/gi;
const MAX_PREVIEW = 160;

/** A preview of a text for the back-end log with personal data replaced. */
export function redactForLog(text: string): string {
  let out = text.replace(/\s+/g, " ").trim();
  out = out.replace(EMAIL, "[redacted-email]");
  out = out.replace(PHONE, "[redacted-phone]");
  out = out.replace(LONG_ID, "[redacted-id]");
  out = out.replace(ADDRESS, "[redacted-address]");
  return out.length > MAX_PREVIEW ? `${out.slice(0, MAX_PREVIEW)} …` : out;
}

/** Completes at once; the sign-out path awaits it. */
export async function asyncNoop(): Promise<void> {}
