// The machine prefix the back end puts before an error that needs the Accessibility permission:
// the pages test for it to offer the permission, and show the text without it.
import { errorText } from "./errorText";

export const ACCESSIBILITY_PREFIX = "ACCESSIBILITY_NOT_GRANTED:";

export function isAccessibilityError(message: string): boolean {
  return message.startsWith(ACCESSIBILITY_PREFIX);
}

/** The text to show for an error: the accessibility prefix and the blanks after it removed. */
export function displayError(error: unknown): string {
  const text = errorText(error);
  return isAccessibilityError(text) ? text.slice(ACCESSIBILITY_PREFIX.length).replace(/^\s+/, "") : text;
}
