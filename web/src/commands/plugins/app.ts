// The application's own facts (the host's "app" plugin, src/host/plugins.cpp).
import { caller, type Command, type NoArgs } from "../call";

export interface AppPluginCommands {
  "plugin:app|version": Command<NoArgs, string>;
  "plugin:app|name": Command<NoArgs, string>;
  "plugin:app|identifier": Command<NoArgs, string>;
}

const call = caller<AppPluginCommands>();

export const appVersion = () => call("plugin:app|version");
export const appName = () => call("plugin:app|name");
export const appIdentifier = () => call("plugin:app|identifier");
