// The text of a thrown value, for the pages that show or log it.

/** Command failures and local ones arrive as Error objects; anything else thrown is shown as its text. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}
