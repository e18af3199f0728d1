// Addresses opened in the desktop's own programs (the "opener" plugin, src/native/launcher.cpp);
// the pages' capability allows mailto:, tel:, http: and https: addresses.
import { caller, type Command } from "../call";

export interface OpenerPluginCommands {
  "plugin:opener|open_url": Command<{ url: string }, null>;
}

const call = caller<OpenerPluginCommands>();

export const openerOpenUrl = (url: string) => call("plugin:opener|open_url", { url });
