// The front end's reader of the host's key-value store files (loaded on demand).
// It takes the store commands rather than importing them, so that the module stays a small
// chunk of its own that the shared layer loads when the settings are first read.
import type { storeGet, storeLoad } from "../commands/plugins/store";

export interface StoreCommands {
  storeLoad: typeof storeLoad;
  storeGet: typeof storeGet;
}

export interface StoreHandle {
  get<T = unknown>(key: string): Promise<T | undefined>;
}

/** Opens a store file; the pages only read, so automatic saving is off. */
export async function loadStore(commands: StoreCommands, path: string): Promise<StoreHandle> {
  await commands.storeLoad({ path, options: { autoSave: false } });
  return {
    async get<T>(key: string) {
      const v = (await commands.storeGet({ path, key })) as T | null;
      return v === null ? undefined : v;
    },
  };
}
