// The global-shortcut commands (src/settings/shortcut.cpp): change a binding's combination, put
// back its default, and suspend or resume it while the settings view records a new one.
import { caller, keepaliveCaller, type ArgsOf, type Command, type NoArgs } from "./call";
import type { ShortcutBinding } from "./settings";

/**
 * A change that could not be made answers success false with the text to show ("Binding with id
 * '{id}' not found", "Failed to register shortcut: {reason}"); only a combination that fails
 * validation is refused as the command's error.
 */
export interface BindingResponse {
  success: boolean;
  binding: ShortcutBinding | null;
  error: string | null;
}

/** Whether a stored binding's combination is registered now, and why not when it failed. */
export interface ShortcutStatus {
  id: string;
  binding: string;
  registered: boolean;
  /** The desktop's or the parser's reason; null while it is registered or only suspended. */
  reason: string | null;
}

export interface ShortcutCommands {
  change_binding: Command<{ id: string; binding: string }, BindingResponse>;
  reset_binding: Command<{ id: string }, BindingResponse>;
  /** Unknown ids succeed without doing anything; neither writes the settings. */
  suspend_binding: Command<{ id: string }, null>;
  resume_binding: Command<{ id: string }, null>;
  get_shortcut_status: Command<NoArgs, ShortcutStatus[]>;
}

const call = caller<ShortcutCommands>();
const callOnHide = keepaliveCaller<ShortcutCommands>();

export const changeBinding = (args: ArgsOf<ShortcutCommands, "change_binding">) => call("change_binding", args);
export const resetBinding = (id: string) => call("reset_binding", { id });
export const suspendBinding = (id: string) => call("suspend_binding", { id });
export const resumeBinding = (id: string) => call("resume_binding", { id });
export const getShortcutStatus = () => call("get_shortcut_status");
/** For a page going away: the request outlives it and nothing is answered. */
export const resumeBindingOnHide = (id: string) => callOnHide("resume_binding", { id });
