// The paste and copy commands (src/commands/clipboard.cpp): a generated note or a streamed
// transcript into the field the user was working in, an operation's text or a note onto the
// clipboard, the last note kept for a later copy, and the end of a streaming output. Each command
// with a context changes nothing for a stale one ("Operation context is stale").
import { caller, keepaliveCaller, type ArgsOf, type Command, type NoArgs } from "./call";
import type { OperationContext } from "./userSession";

/** How a paste ended: inserted and seen in the field, keys sent unseen, or left on the clipboard. */
export type PasteResult = "pasted_verified" | "paste_sent_unverified" | "clipboard_ready";

export interface ClipboardCommands {
  paste_generated_content: Command<{ content: string; context: OperationContext }, PasteResult>;
  paste_markdown_as_plain: Command<{ markdown: string; context: OperationContext }, PasteResult>;
  paste_markdown_as_rtf: Command<{ markdown: string; context: OperationContext }, PasteResult>;
  paste_transcript_chunk: Command<{ content: string; context: OperationContext }, PasteResult>;
  /** Refused above 1,000,000 bytes: "The text is too large to copy." */
  copy_operation_text: Command<{ content: string; context: OperationContext }, null>;
  copy_markdown_formatted: Command<{ markdown: string }, null>;
  /** Answers the note that was copied: the user's cached one, else the newest readable one. */
  copy_last_scribe: Command<NoArgs, string>;
  set_last_scribe: Command<{ content: string; templateName?: string | null; context: OperationContext }, null>;
  finish_streaming_output: Command<{ context: OperationContext }, null>;
}

const call = caller<ClipboardCommands>();
const callOnHide = keepaliveCaller<ClipboardCommands>();

export const pasteGeneratedContent = (args: ArgsOf<ClipboardCommands, "paste_generated_content">) =>
  call("paste_generated_content", args);
export const pasteMarkdownAsPlain = (args: ArgsOf<ClipboardCommands, "paste_markdown_as_plain">) =>
  call("paste_markdown_as_plain", args);
export const pasteMarkdownAsRtf = (args: ArgsOf<ClipboardCommands, "paste_markdown_as_rtf">) =>
  call("paste_markdown_as_rtf", args);
export const pasteTranscriptChunk = (args: ArgsOf<ClipboardCommands, "paste_transcript_chunk">) =>
  call("paste_transcript_chunk", args);
export const copyOperationText = (args: ArgsOf<ClipboardCommands, "copy_operation_text">) =>
  call("copy_operation_text", args);
export const copyMarkdownFormatted = (markdown: string) => call("copy_markdown_formatted", { markdown });
export const copyLastScribe = () => call("copy_last_scribe");
export const setLastScribe = (args: ArgsOf<ClipboardCommands, "set_last_scribe">) => call("set_last_scribe", args);
export const finishStreamingOutput = (context: OperationContext) => call("finish_streaming_output", { context });
/** The same, sent while the page goes away (reload or close); unanswered. */
export const finishStreamingOutputOnHide = (context: OperationContext) =>
  callOnHide("finish_streaming_output", { context });
