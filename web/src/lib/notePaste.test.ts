import { beforeEach, expect, it, vi } from "vitest";

const invoke = vi.fn(async (_cmd: string, _args?: unknown): Promise<unknown> => "pasted_verified");
vi.mock("../bridge/invoke", () => ({ invoke: (...a: [string, unknown]) => invoke(...a) }));

import { copyMarkdownFormatted, pasteMarkdownAsRichText, pasteResultMessage } from "./notePaste";

beforeEach(() => invoke.mockClear());

it("pastes with only the four context fields, and copies the Markdown as it is", async () => {
  const scope = { userId: "u1", userGeneration: 2, recordingGeneration: 3, operationId: "op", privacyModeEnabled: true, workspace: true };
  expect(await pasteMarkdownAsRichText("# Plan", scope)).toBe("pasted_verified");
  expect(invoke).toHaveBeenLastCalledWith("paste_markdown_as_rtf", {
    markdown: "# Plan",
    context: { userId: "u1", userGeneration: 2, recordingGeneration: 3, operationId: "op" },
  });
  await copyMarkdownFormatted("**Rest**");
  expect(invoke).toHaveBeenLastCalledWith("copy_markdown_formatted", { markdown: "**Rest**" });
});

it.each([
  ["pasted_verified", "Content inserted"],
  ["paste_sent_unverified", "Insertion requested in the target window"],
  ["clipboard_ready", "Your note is ready — select your text field and insert it."],
  ["typed", null],
  ["toString", null],
  [undefined, null],
])("pasteResultMessage(%j) is %j", (result, text) => {
  expect(pasteResultMessage(result)).toBe(text);
});
