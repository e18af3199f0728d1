// The offline password's rules and texts as the main window shows them. The back end checks,
// hashes and compares the password itself; these rules only keep an obviously weak one from being
// sent. The symbol set is narrower than the back end's, so whatever passes here passes there.

export const MIN_LENGTH_TEXT = "Password must be at least 8 characters";
export const NUMBER_TEXT = "Password must contain at least one number";
export const SYMBOL_TEXT = "Password must contain at least one symbol";
export const MISMATCH_TEXT = "Passwords do not match";

const SYMBOLS = new Set('!@#$%^&*(),.?":{}|<>');

/** The message of the first rule the password breaks, else null. Length is in UTF-16 units. */
export function validateOfflinePassword(password: string): string | null {
  if (password.length < 8) return MIN_LENGTH_TEXT;
  if (!/[0-9]/.test(password)) return NUMBER_TEXT;
  if (![...password].some((c) => SYMBOLS.has(c))) return SYMBOL_TEXT;
  return null;
}

export const FORGOT_CONFIRM_TEXT = [
  "⚠️ Forgot your password?",
  "The only option is to RESET and DELETE ALL local notes and dictations.",
  "This action cannot be undone. Continue?",
].join("\n\n");

export const FINAL_CONFIRM_TEXT = [
  "⚠️ FINAL WARNING",
  "All offline data will be permanently deleted.",
  "Are you absolutely sure?",
].join("\n\n");

export const RESET_DONE_TEXT = "All offline data has been deleted and password removed.";
export const RESET_FAILED_PREFIX = "Failed to reset: ";
