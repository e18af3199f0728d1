// The notes the shell lists: the signed-in user's cloud notes (none in privacy mode) followed by
// the notes on this device, kept fresh. Local notes load at once and again on
// `recording-recovery-saved` for this user, on every window focus, when privacy mode changes and
// when a recording's note is saved (the workspace recording store's revision). Each local load
// takes a sequence number and only the newest may change state; the cloud subscription is started
// for this user, kept running while it is not in error, restarted when the window comes back
// online, and cleared when the shell goes away or privacy mode turns on.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { listen, type UnlistenFn } from "../bridge/events";
import { getLocalScribes, type LocalScribeEntry } from "../commands/localScribes";
import { getOfflinePasswordStatus } from "../commands/offlinePassword";
import { auth } from "../identity/identity";
import { parseOperationEvent } from "../lib/operation";
import { useScribesStore } from "../stores/scribesStore";
import { combineNotes, type NoteListItem } from "./noteItems";

export const LOCAL_LOAD_FAILED_TEXT = "Couldn’t load local notes.";

export interface NotesSource {
  notes: NoteListItem[];
  loading: boolean;
  /** An offline password is set and not unlocked: local notes are hidden. */
  locked: boolean;
  error: string | null;
  hasMore: boolean;
  loadMore(): void;
  refresh(): void;
  retryCloud(): void;
}

interface LocalState {
  entries: LocalScribeEntry[];
  loading: boolean;
  locked: boolean;
  error: string | null;
}

/** `recordingRevision` is the workspace recording store's counter: each saved note raises it. */
export function useNotesSource(userId: string, privacyMode: boolean, recordingRevision = 0): NotesSource {
  const [local, setLocal] = useState<LocalState>({ entries: [], loading: true, locked: false, error: null });
  const sequence = useRef(0);
  const scribes = useScribesStore((s) => s.scribes);
  const cloudLoading = useScribesStore((s) => s.isLoading);
  const cloudError = useScribesStore((s) => s.error);
  const cloudHasMore = useScribesStore((s) => s.hasMore);
  const owner = useScribesStore((s) => s._ownerId);
  const live = useScribesStore((s) => s._unsubscribe !== null);

  const stillSignedIn = useCallback(() => auth.currentUser?.uid === userId, [userId]);
  const cloudAllowed = useCallback(() => !privacyMode && stillSignedIn(), [privacyMode, stillSignedIn]);

  const loadLocal = useCallback(async () => {
    const mine = ++sequence.current;
    const newest = () => mine === sequence.current;
    try {
      const status = await getOfflinePasswordStatus();
      const lockedNow = status.is_set && !status.is_unlocked;
      const entries = lockedNow ? [] : await getLocalScribes(userId);
      if (!newest() || !stillSignedIn()) return;
      setLocal((s) => ({ ...s, entries, locked: lockedNow, error: null }));
    } catch {
      if (newest()) setLocal((s) => ({ ...s, error: LOCAL_LOAD_FAILED_TEXT }));
    } finally {
      if (newest()) setLocal((s) => (s.loading ? { ...s, loading: false } : s));
    }
  }, [userId, stillSignedIn]);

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
      void loadLocal();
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
  }, [userId, loadLocal, stillSignedIn, cloudAllowed]);

  const notes = useMemo(() => combineNotes(privacyMode ? [] : scribes, local.entries), [privacyMode, scribes, local.entries]);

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

  const loading = local.loading || (!privacyMode && cloudLoading);
  const error = local.error ?? (privacyMode ? null : cloudError);
  const hasMore = !privacyMode && cloudHasMore;
  // One object while nothing changed: views that share it redraw only on a change.
  return useMemo(
    () => ({ notes, loading, locked: local.locked, error, hasMore, loadMore, refresh, retryCloud }),
    [notes, loading, local.locked, error, hasMore, loadMore, refresh, retryCloud],
  );
}
