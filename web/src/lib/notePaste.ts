// Putting a generated note (Markdown) into the user's field or onto the clipboard as formatted
// text, and the status line a paste's answer gives. Failures are passed on unchanged: callers
// look for "ACCESSIBILITY_NOT_GRANTED" in them.
import { copyMarkdownFormatted as copyMarkdownCommand, pasteMarkdownAsRtf, type PasteResult } from "../commands/clipboard";
import { toOperationContext, type OperationScope } from "./operation";

export function pasteMarkdownAsRichText(markdown: string, scope: OperationScope): Promise<PasteResult> {
  return pasteMarkdownAsRtf({ markdown, context: toOperationContext(scope) });
}

export async function copyMarkdownFormatted(markdown: string): Promise<void> {
  await copyMarkdownCommand(markdown);
}

const MESSAGES: Record<PasteResult, string> = {
  pasted_verified: "Content inserted",
  paste_sent_unverified: "Insertion requested in the target window",
  clipboard_ready: "Your note is ready — select your text field and insert it.",
};

/** The status text of a paste's answer; nothing for an answer this window does not know. */
export function pasteResultMessage(result: unknown): string | null {
  return typeof result === "string" && Object.hasOwn(MESSAGES, result) ? MESSAGES[result as PasteResult] : null;
}
