// Subscriptions and sending of events (the host's "event" plugin, src/host/plugins.cpp). The
// messages themselves arrive on the page's event socket (events/socket.ts).
import { caller, type ArgsOf, type Command } from "../call";

export interface EventPluginCommands {
  /** Answers the subscription's id; a target (a window label) narrows it to events sent there. */
  "plugin:event|listen": Command<{ event: string; target?: string | null }, number>;
  "plugin:event|unlisten": Command<{ event: string; eventId: number }, null>;
  /** To every window. */
  "plugin:event|emit": Command<{ event: string; payload?: unknown }, null>;
  /** To the window with that label. */
  "plugin:event|emit_to": Command<{ target: string; event: string; payload?: unknown }, null>;
}

const call = caller<EventPluginCommands>();

export const eventListen = (args: ArgsOf<EventPluginCommands, "plugin:event|listen">) =>
  call("plugin:event|listen", args);
export const eventUnlisten = (args: ArgsOf<EventPluginCommands, "plugin:event|unlisten">) =>
  call("plugin:event|unlisten", args);
export const eventEmit = (args: ArgsOf<EventPluginCommands, "plugin:event|emit">) => call("plugin:event|emit", args);
export const eventEmitTo = (args: ArgsOf<EventPluginCommands, "plugin:event|emit_to">) =>
  call("plugin:event|emit_to", args);
