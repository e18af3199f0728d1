// The document database behind one small interface, with two adapters: the identity platform's
// Firestore client (production) and `rest`, a small protocol of our own spoken by the loopback fake
// document service of the tests. Paths are slash-separated ("users/u1").

export type DocumentData = Record<string, unknown>;

export interface DocumentSnapshot {
  exists: boolean;
  data: DocumentData | null;
}

export type Unsubscribe = () => void;

export interface DocumentStore {
  get(path: string): Promise<DocumentSnapshot>;
  /** With `merge`, fields not given are kept. */
  set(path: string, data: DocumentData, options?: { merge?: boolean }): Promise<void>;
  /** Dotted field paths ("settings.dictationMode"); fails when the document does not exist. */
  update(path: string, fields: DocumentData): Promise<void>;
  delete(path: string): Promise<void>;
  /** Live snapshots of one document; `onError` once when the listener fails. */
  onSnapshot(path: string, onNext: (s: DocumentSnapshot) => void, onError?: (e: Error) => void): Unsubscribe;
}

/** Sets a dotted field path inside a copy of `data`. */
export function applyFieldUpdates(data: DocumentData, fields: DocumentData): DocumentData {
  const out: DocumentData = structuredClone(data);
  for (const [path, value] of Object.entries(fields)) {
    const parts = path.split(".");
    let node: DocumentData = out;
    for (const part of parts.slice(0, -1)) {
      const next = node[part];
      if (typeof next !== "object" || next === null || Array.isArray(next)) node[part] = {};
      node = node[part] as DocumentData;
    }
    node[parts[parts.length - 1]] = structuredClone(value);
  }
  return out;
}

/** In-memory store: the tests' fake, and the shape of what the adapters must do. */
export class MemoryDocumentStore implements DocumentStore {
  private docs = new Map<string, DocumentData>();
  private watchers = new Map<string, Set<(s: DocumentSnapshot) => void>>();
  readonly calls: { op: string; path: string; data?: DocumentData }[] = [];
  failNext: Error | null = null;

  private check(op: string, path: string, data?: DocumentData) {
    this.calls.push({ op, path, data });
    if (this.failNext) {
      const e = this.failNext;
      this.failNext = null;
      throw e;
    }
  }
  private notify(path: string) {
    const snap = this.snapshot(path);
    for (const w of this.watchers.get(path) ?? []) w(snap);
  }
  private snapshot(path: string): DocumentSnapshot {
    const d = this.docs.get(path);
    return d ? { exists: true, data: structuredClone(d) } : { exists: false, data: null };
  }
  async get(path: string) {
    this.check("get", path);
    return this.snapshot(path);
  }
  async set(path: string, data: DocumentData, options?: { merge?: boolean }) {
    this.check("set", path, data);
    const base = options?.merge ? (this.docs.get(path) ?? {}) : {};
    this.docs.set(path, { ...structuredClone(base), ...structuredClone(data) });
    this.notify(path);
  }
  async update(path: string, fields: DocumentData) {
    this.check("update", path, fields);
    const d = this.docs.get(path);
    if (!d) throw new Error(`No document to update: ${path}`);
    this.docs.set(path, applyFieldUpdates(d, fields));
    this.notify(path);
  }
  async delete(path: string) {
    this.check("delete", path);
    this.docs.delete(path);
    this.notify(path);
  }
  onSnapshot(path: string, onNext: (s: DocumentSnapshot) => void): Unsubscribe {
    const set = this.watchers.get(path) ?? new Set();
    this.watchers.set(path, set);
    set.add(onNext);
    queueMicrotask(() => set.has(onNext) && onNext(this.snapshot(path)));
    return () => set.delete(onNext);
  }
}

/**
 * The `rest` adapter: POST {origin}/v1/{get,set,update,delete} with a JSON body, answered
 * {"ok": value} or {"err": text}; live listeners on the WebSocket {origin}/v1/listen?path=...,
 * one message {"exists", "data"} per change.
 */
export class RestDocumentStore implements DocumentStore {
  constructor(
    private origin: string,
    private token: () => Promise<string | null>,
  ) {}

  private async call<T>(op: string, body: DocumentData): Promise<T> {
    const token = await this.token();
    const response = await fetch(`${this.origin}/v1/${op}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", ...(token ? { Authorization: `Bearer ${token}` } : {}) },
      body: JSON.stringify(body),
    });
    const answer = (await response.json()) as { ok?: T; err?: string };
    if (answer.err !== undefined) throw new Error(answer.err);
    return answer.ok as T;
  }
  get(path: string) {
    return this.call<DocumentSnapshot>("get", { path });
  }
  async set(path: string, data: DocumentData, options?: { merge?: boolean }) {
    await this.call("set", { path, data, merge: Boolean(options?.merge) });
  }
  async update(path: string, fields: DocumentData) {
    await this.call("update", { path, fields });
  }
  async delete(path: string) {
    await this.call("delete", { path });
  }
  onSnapshot(path: string, onNext: (s: DocumentSnapshot) => void, onError?: (e: Error) => void): Unsubscribe {
    const url = `${this.origin.replace(/^http/, "ws")}/v1/listen?path=${encodeURIComponent(path)}`;
    let closed = false;
    const ws = new WebSocket(url);
    ws.onmessage = (e) => {
      if (closed) return;
      try {
        onNext(JSON.parse(String(e.data)) as DocumentSnapshot);
      } catch (error) {
        onError?.(error as Error);
      }
    };
    ws.onerror = () => {
      if (!closed) onError?.(new Error("The document listener failed"));
    };
    return () => {
      closed = true;
      ws.close();
    };
  }
}
