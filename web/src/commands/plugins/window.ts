// Window calls of the pages (the host's "window" plugin, src/host/plugins.cpp); an unknown label
// is refused with "Window not found: {label}". Sizes are set in logical points and read in
// physical pixels, as the framework's window client does; a resized window hears
// "window-resized" {width, height} in physical pixels.
import { caller, type ArgsOf, type Command } from "../call";

export interface PhysicalSize {
  width: number;
  height: number;
}

export interface MonitorInfo {
  name: string | null;
  position: { x: number; y: number };
  size: PhysicalSize;
  scale_factor: number;
}

type Label = { label: string };

export interface WindowPluginCommands {
  "plugin:window|set_size": Command<{ label: string; width: number; height: number }, null>;
  "plugin:window|start_dragging": Command<Label, null>;
  "plugin:window|scale_factor": Command<Label, number>;
  "plugin:window|inner_size": Command<Label, PhysicalSize>;
  /** null when no display is known. */
  "plugin:window|current_monitor": Command<Label, MonitorInfo | null>;
  "plugin:window|is_maximized": Command<Label, boolean>;
  "plugin:window|is_minimized": Command<Label, boolean>;
}

const call = caller<WindowPluginCommands>();

export const windowSetSize = (args: ArgsOf<WindowPluginCommands, "plugin:window|set_size">) =>
  call("plugin:window|set_size", args);
export const windowStartDragging = (label: string) => call("plugin:window|start_dragging", { label });
export const windowScaleFactor = (label: string) => call("plugin:window|scale_factor", { label });
export const windowInnerSize = (label: string) => call("plugin:window|inner_size", { label });
export const windowCurrentMonitor = (label: string) => call("plugin:window|current_monitor", { label });
export const windowIsMaximized = (label: string) => call("plugin:window|is_maximized", { label });
export const windowIsMinimized = (label: string) => call("plugin:window|is_minimized", { label });
