// The host's key-value store files (the "store" plugin, src/host/store.cpp). Every command names
// its file by path; the resource id that load answers is not read back. lib/kvStore.ts reads
// through these.
import { caller, type ArgsOf, type Command } from "../call";

export interface StorePluginCommands {
  /** Opens the file; answers a resource id. The options concern the page's own writes. */
  "plugin:store|load": Command<{ path: string; options?: { autoSave?: boolean } | null }, number>;
  /** null for a missing key. */
  "plugin:store|get": Command<{ path: string; key: string }, unknown>;
  "plugin:store|has": Command<{ path: string; key: string }, boolean>;
  "plugin:store|keys": Command<{ path: string }, string[]>;
  /** The whole file as one object. */
  "plugin:store|entries": Command<{ path: string }, Record<string, unknown>>;
  "plugin:store|length": Command<{ path: string }, number>;
  "plugin:store|set": Command<{ path: string; key: string; value: unknown }, null>;
  /** false when there was no such key. */
  "plugin:store|delete": Command<{ path: string; key: string }, boolean>;
  "plugin:store|save": Command<{ path: string }, null>;
}

const call = caller<StorePluginCommands>();

export const storeLoad = (args: ArgsOf<StorePluginCommands, "plugin:store|load">) => call("plugin:store|load", args);
export const storeGet = (args: ArgsOf<StorePluginCommands, "plugin:store|get">) => call("plugin:store|get", args);
export const storeHas = (args: ArgsOf<StorePluginCommands, "plugin:store|has">) => call("plugin:store|has", args);
export const storeKeys = (path: string) => call("plugin:store|keys", { path });
export const storeEntries = (path: string) => call("plugin:store|entries", { path });
export const storeLength = (path: string) => call("plugin:store|length", { path });
export const storeSet = (args: ArgsOf<StorePluginCommands, "plugin:store|set">) => call("plugin:store|set", args);
export const storeDelete = (args: ArgsOf<StorePluginCommands, "plugin:store|delete">) =>
  call("plugin:store|delete", args);
export const storeSave = (path: string) => call("plugin:store|save", { path });
