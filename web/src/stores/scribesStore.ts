// ScribesStore: the signed-in user's newest cloud notes as one live query on
// users/{uid}/conversations, ordered by `created` newest first and paged by growing the limit
// (60, then +60 with each loadMore). The store belongs to at most one user: switching user empties
// the list before the new first page arrives, while re-subscribing for the same user keeps the old
// list on screen. Every snapshot and error callback checks its owner and generation first, so a
// replaced query never changes the store. After a query error it retries after 2, 5 and 10 s; a
// fourth failure in a row stays in error until something subscribes again (the notes list does on
// focus, on coming back online and on "Try again").
// Error texts: the platform's message, else "Failed to load scribes" (a query error) or
// "Failed to subscribe to scribes" (the query could not be set up).
import { create } from "zustand";
import { db } from "../identity/identity";
import { clearDecodeCache, conversationsCollection, decodeConversation, type ConversationItem } from "../noteformat/conversations";

export const PAGE_SIZE = 60;
export const RETRY_DELAYS_MS = [2000, 5000, 10000] as const;
export const LOAD_FAILED_TEXT = "Failed to load scribes";
export const SUBSCRIBE_FAILED_TEXT = "Failed to subscribe to scribes";

export interface ScribesState {
  scribes: ConversationItem[];
  isLoading: boolean;
  error: string | null;
  hasMore: boolean;
  pageSize: number;
  _unsubscribe: (() => void) | null;
  _reconnectTimer: ReturnType<typeof setTimeout> | null;
  _reconnectAttempts: number;
  _ownerId: string | null;
  _generation: number;
  subscribe(userId: string, pageSize?: number): void;
  ensureSubscribed(userId: string): void;
  loadMore(): void;
  upsertOptimistic(userId: string, item: ConversationItem): void;
  unsubscribe(): void;
  clear(): void;
}

const messageOf = (error: unknown, fallback: string) =>
  error instanceof Error && error.message ? error.message : fallback;

function stopQuiet(stop: (() => void) | null) {
  try {
    stop?.();
  } catch {
    // A query that fails to stop is gone all the same.
  }
}

const initial = {
  scribes: [] as ConversationItem[],
  isLoading: false,
  error: null as string | null,
  hasMore: false,
  pageSize: PAGE_SIZE,
};

export const useScribesStore = create<ScribesState>()((set, get) => ({
  ...initial,
  _unsubscribe: null,
  _reconnectTimer: null,
  _reconnectAttempts: 0,
  _ownerId: null,
  _generation: 0,

  subscribe(userId, pageSize) {
    const before = get();
    stopQuiet(before._unsubscribe);
    if (before._reconnectTimer !== null) clearTimeout(before._reconnectTimer);
    const sameOwner = before._ownerId === userId;
    const size = pageSize ?? (sameOwner ? before.pageSize : PAGE_SIZE);
    const generation = before._generation + 1;
    const scribes = sameOwner ? before.scribes : [];
    set({
      scribes,
      hasMore: sameOwner ? before.hasMore : false,
      isLoading: !sameOwner || scribes.length === 0,
      error: null,
      pageSize: size,
      _ownerId: userId,
      _generation: generation,
      _unsubscribe: null,
      _reconnectTimer: null,
    });
    const current = () => get()._ownerId === userId && get()._generation === generation;
    let stop: (() => void) | null = null;
    try {
      stop = db.onQuery(
        { collection: conversationsCollection(userId), orderBy: { field: "created", direction: "desc" }, limit: size },
        (snapshot) => {
          if (!current()) return;
          set({
            scribes: snapshot.docs.map((d) => decodeConversation(userId, d)),
            isLoading: false,
            error: null,
            hasMore: snapshot.docs.length >= size,
            _reconnectAttempts: 0,
          });
        },
        (error) => {
          if (!current()) return;
          // The query is dead after an error; a later ensureSubscribed starts a new one.
          stopQuiet(get()._unsubscribe);
          const attempts = get()._reconnectAttempts;
          const delay = RETRY_DELAYS_MS[attempts];
          const timer =
            delay === undefined
              ? null
              : setTimeout(() => {
                  if (current()) get().subscribe(userId, get().pageSize);
                }, delay);
          set({
            error: messageOf(error, LOAD_FAILED_TEXT),
            isLoading: false,
            _unsubscribe: null,
            _reconnectTimer: timer,
            _reconnectAttempts: attempts + 1,
          });
        },
      );
    } catch (error) {
      if (current()) set({ error: messageOf(error, SUBSCRIBE_FAILED_TEXT), isLoading: false });
      return;
    }
    // An error delivered during set-up has already ended this query.
    if (!current() || get().error !== null) stopQuiet(stop);
    else set({ _unsubscribe: stop });
  },

  ensureSubscribed(userId) {
    if (!userId) return;
    const s = get();
    if (s._ownerId === userId && s._unsubscribe !== null) return;
    s.subscribe(userId);
  },

  loadMore() {
    const s = get();
    if (s._ownerId === null || !s.hasMore) return;
    s.subscribe(s._ownerId, s.pageSize + PAGE_SIZE);
  },

  upsertOptimistic(userId, item) {
    const s = get();
    if (s._ownerId !== userId) return;
    set({ scribes: [item, ...s.scribes.filter((x) => x.id !== item.id)], isLoading: false });
  },

  unsubscribe() {
    const s = get();
    stopQuiet(s._unsubscribe);
    if (s._reconnectTimer !== null) clearTimeout(s._reconnectTimer);
    set({
      _unsubscribe: null,
      _reconnectTimer: null,
      _reconnectAttempts: 0,
      _ownerId: null,
      _generation: s._generation + 1,
    });
  },

  clear() {
    get().unsubscribe();
    clearDecodeCache();
    set({ ...initial });
  },
}));
