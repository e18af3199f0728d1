// The notes the shell lists: the signed-in user's cloud notes (none in privacy mode) followed by
// the notes on this device, kept fresh. Local notes come by the page, newest first: the views say
// how many they show (`want`), and a search runs in the store (`search`; one at a time, the newest
// query wins). They load at once and again on `recording-recovery-saved` for this user, when
// privacy mode changes and when a recording's note is saved (the workspace recording store's
// revision); a window focus asks the store only what changed since its last answer. Each full load
// takes a sequence number and only the newest may change state; the cloud subscription is started
// for this user, kept running while it is not in error, restarted when the window comes back
// online, and cleared when the shell goes away or privacy mode turns on.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { listen, type UnlistenFn } from "../events/socket";
import {
  getLocalScribesChanges,
  getLocalScribesPage,
  searchLocalScribes,
  type LocalScribeEntry,
  type LocalScribesPage,
} from "../commands/localScribes";
import { getOfflinePasswordStatus } from "../commands/offlinePassword";
import { auth } from "../identity/identity";
import { parseOperationEvent } from "../lib/operation";
import { useScribesStore } from "../stores/scribesStore";
import { combineNotes, filterNotes, fromLocalEntry, type NoteListItem } from "./noteItems";

export const LOCAL_LOAD_FAILED_TEXT = "Couldn’t load local notes.";
/** What the source loads before any view has said what it shows: Home's six. */
export const FIRST_PAGE = 6;
/** The least a further page asks for, and the most. */
export const PAGE_SIZE = 50;
const MAX_PAGE = 500;

export interface NotesSource {
  /** The notes of `query`: cloud notes filtered here, local notes as the store's search found them. */
  notes: NoteListItem[];
  loading: boolean;
  /** An offline password is set and not unlocked: local notes are hidden. */
  locked: boolean;
  error: string | null;
  /** More cloud pages exist. */
  hasMore: boolean;
  /** Local notes of `query` not loaded yet: a list keeps room for them. */
  unloaded?: number;
  /** The query `notes` answer. */
  query?: string;
  loadMore(): void;
  refresh(): void;
  retryCloud(): void;
  /** Makes sure at least `count` notes of the current query are loaded (or all there are). */
  want?(count: number): void;
  /** Shows the notes matching `query` ("" for all). */
  search?(query: string): void;
}

interface LocalState {
  entries: LocalScribeEntry[];
  total: number;
  next: string | null;
  version: string | null;
  /** The query the entries answer (trimmed). */
  query: string;
  loading: boolean;
  locked: boolean;
  error: string | null;
}

const key = (e: Pick<LocalScribeEntry, "created" | "id">) => [e.created, e.id] as const;
/** Whether a comes before b in the list's order (created, then id, both descending). */
const before = (a: LocalScribeEntry, b: LocalScribeEntry) => {
  const [ac, ai] = key(a);
  const [bc, bi] = key(b);
  return ac !== bc ? ac > bc : ai > bi;
};

/** `recordingRevision` is the workspace recording store's counter: each saved note raises it. */
export function useNotesSource(userId: string, privacyMode: boolean, recordingRevision = 0): NotesSource {
  const [local, setLocalState] = useState<LocalState>({
    entries: [],
    total: 0,
    next: null,
    version: null,
    query: "",
    loading: true,
    locked: false,
    error: null,
  });
  const current = useRef(local);
  const setLocal = useCallback((update: (s: LocalState) => LocalState) => {
    const next = update(current.current);
    if (next === current.current) return;
    current.current = next;
    setLocalState(next);
  }, []);
  const sequence = useRef(0);
  const wanted = useRef(FIRST_PAGE);
  const requestedQuery = useRef("");
  const fullLoads = useRef(0);
  const paging = useRef(false);
  // A focus came while a full load was on its way: that load may have read the store before the
  // change the focus is for, so what changed since it is asked once it lands.
  const recheck = useRef(false);
  const checkAfterLoad = useRef<() => void>(() => undefined);
  const scribes = useScribesStore((s) => s.scribes);
  const cloudLoading = useScribesStore((s) => s.isLoading);
  const cloudError = useScribesStore((s) => s.error);
  const cloudHasMore = useScribesStore((s) => s.hasMore);
  const owner = useScribesStore((s) => s._ownerId);
  const live = useScribesStore((s) => s._unsubscribe !== null);

  const stillSignedIn = useCallback(() => auth.currentUser?.uid === userId, [userId]);
  const cloudAllowed = useCallback(() => !privacyMode && stillSignedIn(), [privacyMode, stillSignedIn]);

  const fetchPage = useCallback(
    (query: string, cursor: string | null, limit: number): Promise<LocalScribesPage> =>
      query === ""
        ? getLocalScribesPage({ cursor, limit, expectedUserId: userId })
        : searchLocalScribes({ query, cursor, limit, expectedUserId: userId }),
    [userId],
  );

  // The next page while the views want more than is loaded; one at a time.
  const pump = useCallback(async () => {
    // A full load on its way replaces the pages; it pumps when it lands.
    if (paging.current || fullLoads.current > 0) return;
    const s = current.current;
    if (s.next === null || s.locked || s.entries.length >= wanted.current) return;
    paging.current = true;
    const mine = sequence.current;
    const { query, next: cursor } = s;
    try {
      const limit = Math.min(MAX_PAGE, Math.max(PAGE_SIZE, wanted.current - s.entries.length));
      const page = await fetchPage(query, cursor, limit);
      // Only onto the pages it continues: not another query's, not a reloaded list.
      const now = current.current;
      if (!stillSignedIn()) return;
      if (mine === sequence.current && now.query === query && now.next === cursor)
        setLocal((st) => ({ ...st, entries: [...st.entries, ...page.notes], total: page.total, next: page.next }));
    } catch {
      if (mine === sequence.current) setLocal((st) => ({ ...st, error: LOCAL_LOAD_FAILED_TEXT }));
      return;
    } finally {
      paging.current = false;
    }
    void pump();
  }, [fetchPage, setLocal, stillSignedIn]);

  const loadLocal = useCallback(async () => {
    const mine = ++sequence.current;
    const newest = () => mine === sequence.current;
    const query = requestedQuery.current;
    fullLoads.current += 1;
    try {
      const status = await getOfflinePasswordStatus();
      const lockedNow = status.is_set && !status.is_unlocked;
      const limit = Math.min(MAX_PAGE, Math.max(FIRST_PAGE, wanted.current));
      const page = lockedNow ? null : await fetchPage(query, null, limit);
      if (!newest() || !stillSignedIn()) return;
      setLocal((s) => ({
        ...s,
        entries: page?.notes ?? [],
        total: page?.total ?? 0,
        next: page?.next ?? null,
        version: page?.version ?? null,
        query,
        locked: lockedNow,
        error: null,
      }));
    } catch {
      if (newest()) setLocal((s) => ({ ...s, error: LOCAL_LOAD_FAILED_TEXT }));
    } finally {
      fullLoads.current -= 1;
      if (newest()) {
        setLocal((s) => (s.loading ? { ...s, loading: false } : s));
        // Keys typed while this search ran: the newest of them now.
        if (requestedQuery.current !== query) void loadLocal();
        else {
          if (recheck.current) {
            recheck.current = false;
            checkAfterLoad.current();
          }
          void pump();
        }
      }
    }
  }, [fetchPage, pump, setLocal, stillSignedIn]);

  // A focus: only what changed since the last answer; nothing changed, nothing is drawn again.
  const checkLocal = useCallback(async () => {
    const s = current.current;
    // A load on its way may have read the store before this focus's change: asked when it lands.
    if (fullLoads.current > 0) {
      recheck.current = true;
      return;
    }
    if (s.version === null) return void loadLocal();
    const mine = sequence.current;
    try {
      const status = await getOfflinePasswordStatus();
      if (status.is_set && !status.is_unlocked) {
        if (!current.current.locked) void loadLocal();
        return;
      }
      if (current.current.locked) return void loadLocal();
      const changes = await getLocalScribesChanges(s.version, userId);
      if (mine !== sequence.current || !stillSignedIn()) return;
      if (changes.reset || (current.current.query !== "" && (changes.notes.length > 0 || changes.removed.length > 0)))
        return void loadLocal();
      if (changes.notes.length === 0 && changes.removed.length === 0) {
        if (changes.version !== current.current.version) setLocal((st) => ({ ...st, version: changes.version }));
        return;
      }
      setLocal((st) => {
        const gone = new Set<number>([...changes.removed, ...changes.notes.map((n) => n.id)]);
        const entries = st.entries.filter((e) => !gone.has(e.id));
        const last = st.entries.at(-1);
        for (const note of changes.notes) {
          // Past the loaded pages a note waits for its page.
          if (st.next !== null && last && !before(note, last)) continue;
          const at = entries.findIndex((e) => before(note, e));
          entries.splice(at === -1 ? entries.length : at, 0, note);
        }
        return { ...st, entries, total: changes.total, version: changes.version, error: null };
      });
    } catch {
      if (mine === sequence.current) setLocal((st) => ({ ...st, error: LOCAL_LOAD_FAILED_TEXT }));
    }
  }, [loadLocal, setLocal, stillSignedIn, userId]);
  checkAfterLoad.current = () => void checkLocal();

  // The cloud subscription follows the user and privacy mode.
  useEffect(() => {
    const store = useScribesStore.getState();
    if (privacyMode) {
      store.clear();
      return;
    }
    store.subscribe(userId);
    return () => useScribesStore.getState().clear();
  }, [userId, privacyMode]);

  // Kept running while it is not in error.
  useEffect(() => {
    if (privacyMode || cloudError !== null || (owner === userId && live)) return;
    if (stillSignedIn()) useScribesStore.getState().ensureSubscribed(userId);
  }, [privacyMode, cloudError, owner, live, userId, stillSignedIn]);

  useEffect(() => {
    void loadLocal();
  }, [loadLocal, privacyMode, recordingRevision]);

  useEffect(() => {
    let stopped = false;
    let unlisten: UnlistenFn | null = null;
    listen("recording-recovery-saved", (event) => {
      if (stopped) return;
      const parsed = parseOperationEvent(event.payload);
      if (!parsed?.context || parsed.context.userId !== userId || !stillSignedIn()) return;
      void loadLocal();
    }).then(
      (u) => (stopped ? u() : (unlisten = u)),
      () => undefined,
    );
    const onFocus = () => {
      if (cloudAllowed()) useScribesStore.getState().ensureSubscribed(userId);
      void checkLocal();
    };
    const onOnline = () => {
      if (cloudAllowed()) useScribesStore.getState().subscribe(userId);
    };
    window.addEventListener("focus", onFocus);
    window.addEventListener("online", onOnline);
    return () => {
      stopped = true;
      unlisten?.();
      window.removeEventListener("focus", onFocus);
      window.removeEventListener("online", onOnline);
      // A load in flight changes nothing now.
      sequence.current += 1;
    };
  }, [userId, loadLocal, checkLocal, stillSignedIn, cloudAllowed]);

  const cloudItems = privacyMode ? null : scribes;
  const cloudNotes = useMemo(
    () => (cloudItems ? filterNotes(combineNotes(cloudItems, []), local.query, "all") : []),
    [cloudItems, local.query],
  );
  const localNotes = useMemo(() => local.entries.map(fromLocalEntry), [local.entries]);
  const notes = useMemo(() => [...cloudNotes, ...localNotes], [cloudNotes, localNotes]);

  const refresh = useCallback(() => {
    if (cloudAllowed()) useScribesStore.getState().ensureSubscribed(userId);
    void loadLocal();
  }, [cloudAllowed, loadLocal, userId]);

  const retryCloud = useCallback(() => {
    if (cloudAllowed()) useScribesStore.getState().subscribe(userId);
  }, [cloudAllowed, userId]);

  const loadMore = useCallback(() => {
    if (!privacyMode) useScribesStore.getState().loadMore();
  }, [privacyMode]);

  const want = useCallback(
    (count: number) => {
      if (count <= wanted.current) return;
      wanted.current = count;
      void pump();
    },
    [pump],
  );

  const search = useCallback(
    (query: string) => {
      const q = query.trim();
      if (q === requestedQuery.current) return;
      requestedQuery.current = q;
      // A new query starts from its first screen.
      wanted.current = FIRST_PAGE;
      // One search at a time: a key typed while one runs waits for it, and only the newest runs.
      if (fullLoads.current === 0) void loadLocal();
    },
    [loadLocal],
  );

  const loading = local.loading || (!privacyMode && cloudLoading);
  const error = local.error ?? (privacyMode ? null : cloudError);
  const hasMore = !privacyMode && cloudHasMore;
  const unloaded = Math.max(0, local.total - local.entries.length);
  // One object while nothing changed: views that share it redraw only on a change.
  return useMemo(
    () => ({
      notes,
      loading,
      locked: local.locked,
      error,
      hasMore,
      unloaded,
      query: local.query,
      loadMore,
      refresh,
      retryCloud,
      want,
      search,
    }),
    [notes, loading, local.locked, error, hasMore, unloaded, local.query, loadMore, refresh, retryCloud, want, search],
  );
}
