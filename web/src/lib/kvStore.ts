// The front end's reader of the host's key-value store files (loaded on demand).
// It takes the command function rather than importing it, so that the module stays a small
// chunk of its own that the shared layer loads when the settings are first read.
export type Invoke = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

export interface StoreHandle {
  get<T = unknown>(key: string): Promise<T | undefined>;
}

/** Opens a store file; the pages only read, so automatic saving is off. */
export async function loadStore(invoke: Invoke, path: string): Promise<StoreHandle> {
  const rid = await invoke<number>("plugin:store|load", { path, options: { autoSave: false } });
  return {
    async get<T>(key: string) {
      const v = await invoke<T | null>("plugin:store|get", { rid, path, key });
      return v === null ? undefined : v;
    },
  };
}
