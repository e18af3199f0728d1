// Window calls of the pages (the host's "window" plugin, src/host/plugins.cpp); an unknown label
// is refused with "Window not found: {label}".
import { caller, type ArgsOf, type Command } from "../call";

export interface WindowPluginCommands {
  "plugin:window|set_size": Command<{ label: string; width: number; height: number }, null>;
  "plugin:window|start_dragging": Command<{ label: string }, null>;
}

const call = caller<WindowPluginCommands>();

export const windowSetSize = (args: ArgsOf<WindowPluginCommands, "plugin:window|set_size">) =>
  call("plugin:window|set_size", args);
export const windowStartDragging = (label: string) => call("plugin:window|start_dragging", { label });
