// Plain text on the system clipboard (the "clipboard-manager" plugin, src/native/clipboard_plugin.cpp).
import { caller, type Command, type NoArgs } from "../call";

export interface ClipboardManagerPluginCommands {
  "plugin:clipboard-manager|write_text": Command<{ text: string }, null>;
  /** null when the clipboard holds no plain text. */
  "plugin:clipboard-manager|read_text": Command<NoArgs, string | null>;
}

const call = caller<ClipboardManagerPluginCommands>();

export const clipboardWriteText = (text: string) => call("plugin:clipboard-manager|write_text", { text });
export const clipboardReadText = () => call("plugin:clipboard-manager|read_text");
