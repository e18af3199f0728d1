// The document database behind one small interface, with two adapters: the identity platform's
// Firestore client (production) and `rest`, a small protocol of our own spoken by the loopback fake
// document service of the tests. Paths are slash-separated ("users/u1").

export type DocumentData = Record<string, unknown>;

export interface DocumentSnapshot {
  exists: boolean;
  data: DocumentData | null;
}

export type Unsubscribe = () => void;

export interface QueryFilter {
  /** A dotted field path. */
  field: string;
  /** "in": the field equals one of `value` (a list, which may hold null). */
  op: "==" | "in";
  value: unknown;
}

/**
 * A live query. `collection` is a collection path ("users/u1/conversations"); with `group`, a
 * collection id matched at any depth ("prompts"). As in the document database, a missing field
 * matches no filter (not even null) and a document without the ordering field is left out.
 */
export interface Query {
  collection: string;
  group?: boolean;
  where?: QueryFilter[];
  orderBy?: { field: string; direction: "asc" | "desc" };
  limit?: number;
}

export interface QueryDocument {
  id: string;
  path: string;
  data: DocumentData;
  /** The document holds local writes the server has not acknowledged yet. */
  hasPendingWrites: boolean;
}

export interface QuerySnapshot {
  docs: QueryDocument[];
}

/** Reads come before writes; the writes apply together once no read document changed meanwhile. */
export interface Transaction {
  get(path: string): Promise<DocumentSnapshot>;
  set(path: string, data: DocumentData, options?: { merge?: boolean }): void;
  update(path: string, fields: DocumentData): void;
  delete(path: string): void;
}

export interface DocumentStore {
  get(path: string): Promise<DocumentSnapshot>;
  /** With `merge`, fields not given are kept. */
  set(path: string, data: DocumentData, options?: { merge?: boolean }): Promise<void>;
  /** Dotted field paths ("settings.dictationMode"); fails when the document does not exist. */
  update(path: string, fields: DocumentData): Promise<void>;
  delete(path: string): Promise<void>;
  /** Live snapshots of one document; `onError` once when the listener fails. */
  onSnapshot(path: string, onNext: (s: DocumentSnapshot) => void, onError?: (e: Error) => void): Unsubscribe;
  /** Live results of a query, in its order; `onError` once when the listener fails. */
  onQuery(query: Query, onNext: (s: QuerySnapshot) => void, onError?: (e: Error) => void): Unsubscribe;
  /**
   * Runs `update` in a transaction: when a document it read changed before its writes applied,
   * it runs again (five tries in all). Its failure rejects without writing anything.
   */
  runTransaction<T>(update: (tx: Transaction) => Promise<T>): Promise<T>;
}

export const TRANSACTION_TRIES = 5;

/** The value at a dotted field path; undefined when a segment is missing. */
function fieldAt(data: DocumentData, path: string): unknown {
  let node: unknown = data;
  for (const part of path.split(".")) {
    if (typeof node !== "object" || node === null || Array.isArray(node) || !(part in node)) return undefined;
    node = (node as DocumentData)[part];
  }
  return node;
}

function typeRank(v: unknown): number {
  if (v === null) return 0;
  if (typeof v === "boolean") return 1;
  if (typeof v === "number") return 2;
  if (typeof v === "string") return 3;
  if (Array.isArray(v)) return 4;
  return 5;
}

function codePoints(s: string): number[] {
  return Array.from(s, (c) => c.codePointAt(0)!);
}

/** The database's order of values: by type first, strings by code point. */
export function compareValues(a: unknown, b: unknown): number {
  const ra = typeRank(a);
  const rb = typeRank(b);
  if (ra !== rb) return ra < rb ? -1 : 1;
  if (typeof a === "boolean" || typeof a === "number") return a === b ? 0 : (a as number) < (b as number) ? -1 : 1;
  if (typeof a === "string") {
    const x = codePoints(a);
    const y = codePoints(b as string);
    for (let i = 0; i < Math.min(x.length, y.length); i++) if (x[i] !== y[i]) return x[i] < y[i] ? -1 : 1;
    return x.length === y.length ? 0 : x.length < y.length ? -1 : 1;
  }
  if (a === null) return 0;
  const da = JSON.stringify(a);
  const db = JSON.stringify(b);
  return da === db ? 0 : da < db ? -1 : 1;
}

function inCollection(q: Query, path: string): boolean {
  const parts = path.split("/");
  if (parts.length < 2) return false;
  if (q.group) return parts[parts.length - 2] === q.collection;
  return parts.slice(0, -1).join("/") === q.collection;
}

function matchesQuery(q: Query, data: DocumentData): boolean {
  for (const f of q.where ?? []) {
    const v = fieldAt(data, f.field);
    if (v === undefined) return false;
    if (f.op === "==" ? compareValues(v, f.value) !== 0 : !(f.value as unknown[]).some((x) => compareValues(v, x) === 0))
      return false;
  }
  return !q.orderBy || fieldAt(data, q.orderBy.field) !== undefined;
}

/** The documents of `docs` that `q` selects, in its order (ties by path). */
export function evaluateQuery(q: Query, docs: Iterable<[string, DocumentData]>): [string, DocumentData][] {
  const found = [...docs].filter(([path, data]) => inCollection(q, path) && matchesQuery(q, data));
  const sign = q.orderBy?.direction === "desc" ? -1 : 1;
  found.sort(([pa, a], [pb, b]) => {
    const c = q.orderBy ? compareValues(fieldAt(a, q.orderBy.field), fieldAt(b, q.orderBy.field)) : 0;
    return sign * (c !== 0 ? c : pa < pb ? -1 : pa > pb ? 1 : 0);
  });
  return q.limit === undefined ? found : found.slice(0, q.limit);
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

interface QueryWatch {
  query: Query;
  onNext: (s: QuerySnapshot) => void;
  onError?: (e: Error) => void;
  last: string;
}

type Write =
  | { op: "set"; path: string; data: DocumentData; merge: boolean }
  | { op: "update"; path: string; fields: DocumentData }
  | { op: "delete"; path: string };

/** Collects a transaction's writes; reads go to `read`, which also records what was seen. */
class BufferedTransaction implements Transaction {
  readonly writes: Write[] = [];
  constructor(private read: (path: string) => Promise<DocumentSnapshot>) {}
  get(path: string) {
    if (this.writes.length > 0) return Promise.reject(new Error("A transaction reads before it writes"));
    return this.read(path);
  }
  set(path: string, data: DocumentData, options?: { merge?: boolean }) {
    this.writes.push({ op: "set", path, data: structuredClone(data), merge: Boolean(options?.merge) });
  }
  update(path: string, fields: DocumentData) {
    this.writes.push({ op: "update", path, fields: structuredClone(fields) });
  }
  delete(path: string) {
    this.writes.push({ op: "delete", path });
  }
}

class AbortedError extends Error {
  readonly code = "aborted";
}

async function retryTransaction<T>(attempt: () => Promise<T>): Promise<T> {
  for (let tries = 1; ; tries++) {
    try {
      return await attempt();
    } catch (error) {
      if (!(error as { code?: string })?.code?.endsWith("aborted") || tries >= TRANSACTION_TRIES) throw error;
    }
  }
}

/** In-memory store: the tests' fake, and the shape of what the adapters must do. */
export class MemoryDocumentStore implements DocumentStore {
  private docs = new Map<string, DocumentData>();
  private versions = new Map<string, number>();
  private clock = 0;
  private watchers = new Map<string, Set<(s: DocumentSnapshot) => void>>();
  private queries = new Set<QueryWatch>();
  /** Documents whose snapshots report pending writes (a test plays an unacknowledged write). */
  readonly pending = new Set<string>();
  readonly calls: { op: string; path: string; data?: DocumentData }[] = [];
  failNext: Error | null = null;
  /** Runs between a transaction's reads and its commit: a test plays another writer there. */
  beforeCommit: (() => void) | null = null;

  private check(op: string, path: string, data?: DocumentData) {
    this.calls.push({ op, path, data });
    if (this.failNext) {
      const e = this.failNext;
      this.failNext = null;
      throw e;
    }
  }
  private notify(path: string) {
    if (this.docs.has(path)) this.versions.set(path, ++this.clock);
    else this.versions.delete(path);
    const snap = this.snapshot(path);
    for (const w of this.watchers.get(path) ?? []) w(snap);
    for (const q of this.queries) this.deliver(q);
  }
  private deliver(q: QueryWatch, always = false) {
    const snap = this.querySnapshot(q.query);
    const text = JSON.stringify(snap);
    if (!always && text === q.last) return;
    q.last = text;
    q.onNext(snap);
  }
  private querySnapshot(query: Query): QuerySnapshot {
    return {
      docs: evaluateQuery(query, this.docs.entries()).map(([path, data]) => ({
        id: path.slice(path.lastIndexOf("/") + 1),
        path,
        data: structuredClone(data),
        hasPendingWrites: this.pending.has(path),
      })),
    };
  }
  private snapshot(path: string): DocumentSnapshot {
    const d = this.docs.get(path);
    return d ? { exists: true, data: structuredClone(d) } : { exists: false, data: null };
  }
  private apply(w: Write) {
    if (w.op === "set") {
      const base = w.merge ? (this.docs.get(w.path) ?? {}) : {};
      this.docs.set(w.path, { ...structuredClone(base), ...structuredClone(w.data) });
    } else if (w.op === "update") {
      const d = this.docs.get(w.path);
      if (!d) throw new Error(`No document to update: ${w.path}`);
      this.docs.set(w.path, applyFieldUpdates(d, w.fields));
    } else {
      this.docs.delete(w.path);
    }
    this.notify(w.path);
  }
  /** Plays a change that another device made: no call is recorded and nothing fails. */
  put(path: string, data: DocumentData) {
    this.docs.set(path, structuredClone(data));
    this.notify(path);
  }
  /** Ends the live queries on `collection` with `error`, as a lost connection or right would. */
  failQueries(collection: string, error: Error) {
    for (const q of [...this.queries]) {
      if (q.query.collection !== collection) continue;
      this.queries.delete(q);
      q.onError?.(error);
    }
  }
  /** How many live queries are open. */
  get openQueries(): number {
    return this.queries.size;
  }
  /** Wakes the query listeners, as a change of the pending marks would. */
  touch() {
    for (const q of this.queries) this.deliver(q);
  }
  peek(path: string): DocumentData | undefined {
    const d = this.docs.get(path);
    return d && structuredClone(d);
  }
  async get(path: string) {
    this.check("get", path);
    return this.snapshot(path);
  }
  async set(path: string, data: DocumentData, options?: { merge?: boolean }) {
    this.check("set", path, data);
    this.apply({ op: "set", path, data, merge: Boolean(options?.merge) });
  }
  async update(path: string, fields: DocumentData) {
    this.check("update", path, fields);
    this.apply({ op: "update", path, fields });
  }
  async delete(path: string) {
    this.check("delete", path);
    this.apply({ op: "delete", path });
  }
  onSnapshot(path: string, onNext: (s: DocumentSnapshot) => void): Unsubscribe {
    const set = this.watchers.get(path) ?? new Set();
    this.watchers.set(path, set);
    set.add(onNext);
    queueMicrotask(() => set.has(onNext) && onNext(this.snapshot(path)));
    return () => set.delete(onNext);
  }
  onQuery(query: Query, onNext: (s: QuerySnapshot) => void, onError?: (e: Error) => void): Unsubscribe {
    this.check("query", query.collection, structuredClone(query) as unknown as DocumentData);
    const entry: QueryWatch = { query: structuredClone(query), onNext, onError, last: "" };
    this.queries.add(entry);
    queueMicrotask(() => this.queries.has(entry) && this.deliver(entry, true));
    return () => this.queries.delete(entry);
  }
  runTransaction<T>(update: (tx: Transaction) => Promise<T>): Promise<T> {
    return retryTransaction(async () => {
      const seen = new Map<string, number>();
      const tx = new BufferedTransaction(async (path) => {
        this.check("tx.get", path);
        seen.set(path, this.versions.get(path) ?? 0);
        return this.snapshot(path);
      });
      const result = await update(tx);
      this.beforeCommit?.();
      for (const [path, version] of seen)
        if ((this.versions.get(path) ?? 0) !== version)
          throw new AbortedError(`The transaction was aborted: ${path} changed`);
      const missing = tx.writes.find(
        (w) => w.op === "update" && !this.docs.has(w.path) && !tx.writes.some((o) => o.op === "set" && o.path === w.path),
      );
      if (missing) throw new Error(`No document to update: ${missing.path}`);
      for (const w of tx.writes) {
        this.calls.push({ op: `tx.${w.op}`, path: w.path, data: w.op === "set" ? w.data : w.op === "update" ? w.fields : undefined });
        this.apply(w);
      }
      return result;
    });
  }
}

/**
 * The `rest` adapter: POST {origin}/v1/{get,set,update,delete,commit} with a JSON body, answered
 * {"ok": value} or {"err": text, "code"?}; live listeners on the WebSockets
 * {origin}/v1/listen?path=... (one message {"exists", "data"} per change) and
 * {origin}/v1/listen-query?query=... (one message {"docs"} per change of the result). A
 * transaction sends the versions of the documents it read with its writes; the service refuses
 * the commit ("aborted") when one moved on, and the transaction runs again.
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
    const answer = (await response.json()) as { ok?: T; err?: string; code?: string };
    if (answer.err !== undefined) {
      throw answer.code === "aborted" ? new AbortedError(answer.err) : new Error(answer.err);
    }
    return answer.ok as T;
  }
  async get(path: string) {
    const { exists, data } = await this.call<DocumentSnapshot & { version: number }>("get", { path });
    return { exists, data };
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
  private socket<T>(url: string, onNext: (message: T) => void, onError?: (e: Error) => void): Unsubscribe {
    let closed = false;
    let failed = false;
    const fail = (e: Error) => {
      if (closed || failed) return;
      failed = true;
      onError?.(e);
    };
    const ws = new WebSocket(url);
    ws.onmessage = (e) => {
      if (closed || failed) return;
      let message: T & { error?: string };
      try {
        message = JSON.parse(String(e.data)) as T & { error?: string };
      } catch (error) {
        fail(error as Error);
        return;
      }
      if (typeof message.error === "string") fail(new Error(message.error));
      else onNext(message);
    };
    ws.onerror = () => fail(new Error("The document listener failed"));
    return () => {
      closed = true;
      ws.close();
    };
  }
  onSnapshot(path: string, onNext: (s: DocumentSnapshot) => void, onError?: (e: Error) => void): Unsubscribe {
    const ws = this.origin.replace(/^http/, "ws");
    return this.socket(`${ws}/v1/listen?path=${encodeURIComponent(path)}`, onNext, onError);
  }
  onQuery(query: Query, onNext: (s: QuerySnapshot) => void, onError?: (e: Error) => void): Unsubscribe {
    const ws = this.origin.replace(/^http/, "ws");
    return this.socket(`${ws}/v1/listen-query?query=${encodeURIComponent(JSON.stringify(query))}`, onNext, onError);
  }
  runTransaction<T>(update: (tx: Transaction) => Promise<T>): Promise<T> {
    return retryTransaction(async () => {
      const reads: { path: string; version: number }[] = [];
      const tx = new BufferedTransaction(async (path) => {
        const { exists, data, version } = await this.call<DocumentSnapshot & { version: number }>("get", { path });
        reads.push({ path, version });
        return { exists, data };
      });
      const result = await update(tx);
      await this.call("commit", { reads, writes: tx.writes });
      return result;
    });
  }
}
