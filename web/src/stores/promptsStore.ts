// PromptsStore: live copies of the note templates AI Scribe can follow, from three places: the
// "defaultPrompts" collection, templates users published for everyone (every "prompts"
// collection, `group` "public", `itemType` "template" or null) and the user's own
// users/{uid}/prompts (encrypted like notes). One subscription at a time for the whole window: a
// new `subscribe` replaces the old one, and a replaced subscription's callbacks change nothing.
// `loading` falls with the first default or user list (or their errors), not with the public one.
// Each query fails on its own and writes its text to `error`; the lists that loaded stay usable.
import { create } from "zustand";
import type { DocumentData, QueryDocument, QuerySnapshot } from "../identity/documentStore";
import { auth, db } from "../identity/identity";
import { openRecord } from "../noteformat/noteEncryption";

export const PROMPT_LIMIT = 500;
export const PROMPT_ERRORS = {
  notAuthenticated: "Not authenticated",
  loadDefault: "Failed to load default prompts",
  subscribeDefault: "Failed to subscribe to default prompts",
  loadPublic: "Failed to load public prompts",
  subscribePublic: "Failed to subscribe to public prompts",
  loadUser: "Failed to load user prompts",
  subscribeUser: "Failed to subscribe to user prompts",
} as const;

export interface TemplateEntry extends DocumentData {
  id: string;
  name?: string;
  content?: string;
  description?: string;
  group?: string;
  itemType?: string | null;
  useCount?: number;
}

export interface PromptsState {
  defaultPrompts: TemplateEntry[];
  publicPrompts: TemplateEntry[];
  userPrompts: TemplateEntry[];
  loading: boolean;
  error: string | null;
}

const initial: PromptsState = { defaultPrompts: [], publicPrompts: [], userPrompts: [], loading: false, error: null };

export const usePromptsStore = create<PromptsState>()(() => ({ ...initial }));

interface Token {
  generation: number;
  userId: string;
  stops: (() => void)[];
}

let token: Token | null = null;
let dropped = 0;

function dropToken() {
  dropped += 1;
  const old = token;
  token = null;
  for (const stop of old?.stops ?? []) {
    try {
      stop();
    } catch {
      // A listener that fails to stop is gone all the same.
    }
  }
}

const useCount = (e: TemplateEntry) => (typeof e.useCount === "number" && Number.isFinite(e.useCount) ? e.useCount : 0);

/** Most used first; Array.prototype.sort is stable, so ties keep the query's order. */
function byUseCount(entries: TemplateEntry[]): TemplateEntry[] {
  return [...entries].sort((a, b) => useCount(b) - useCount(a));
}

const plainEntry = (d: QueryDocument): TemplateEntry => ({ id: d.id, ...d.data }) as TemplateEntry;

function userEntry(d: QueryDocument, userId: string): TemplateEntry {
  if (typeof d.data.encrypted !== "string") return plainEntry(d);
  try {
    const record = openRecord(d.data, userId);
    return { ...record, id: typeof record.id === "string" && record.id ? record.id : d.id } as TemplateEntry;
  } catch {
    // Listed with an empty name, so it can never match a template setting.
    return { id: d.id, name: "" };
  }
}

const messageOf = (error: unknown, fallback: string) =>
  error instanceof Error && error.message ? error.message : fallback;

/** Subscribes the three lists for `userId` (else the signed-in user); answers the stop function. */
export function subscribePrompts(userId?: string): () => void {
  const uid = userId ?? auth.currentUser?.uid ?? null;
  if (!uid) {
    usePromptsStore.setState({ error: PROMPT_ERRORS.notAuthenticated });
    return () => undefined;
  }
  dropToken();
  const generation = dropped;
  const mine: Token = { generation, userId: uid, stops: [] };
  token = mine;
  const current = () => token === mine && token.generation === generation && token.userId === uid;
  usePromptsStore.setState({ loading: true, error: null, userPrompts: [] });

  const watch = (
    query: Parameters<typeof db.onQuery>[0],
    onNext: (s: QuerySnapshot) => void,
    loadFailed: string,
    subscribeFailed: string,
    endsLoading: boolean,
  ) => {
    try {
      const stop = db.onQuery(
        query,
        (s) => current() && onNext(s),
        (e) => {
          if (!current()) return;
          usePromptsStore.setState({ error: messageOf(e, loadFailed), ...(endsLoading ? { loading: false } : {}) });
        },
      );
      if (current()) mine.stops.push(stop);
      else stop();
    } catch (e) {
      if (current()) usePromptsStore.setState({ error: messageOf(e, subscribeFailed), ...(endsLoading ? { loading: false } : {}) });
    }
  };

  watch(
    { collection: "defaultPrompts", limit: PROMPT_LIMIT },
    (s) => usePromptsStore.setState({ defaultPrompts: byUseCount(s.docs.map(plainEntry)), loading: false }),
    PROMPT_ERRORS.loadDefault,
    PROMPT_ERRORS.subscribeDefault,
    true,
  );
  watch(
    {
      collection: "prompts",
      group: true,
      where: [
        { field: "group", op: "==", value: "public" },
        { field: "itemType", op: "in", value: ["template", null] },
      ],
      limit: PROMPT_LIMIT,
    },
    (s) => usePromptsStore.setState({ publicPrompts: byUseCount(s.docs.map(plainEntry)) }),
    PROMPT_ERRORS.loadPublic,
    PROMPT_ERRORS.subscribePublic,
    false,
  );
  watch(
    { collection: `users/${uid}/prompts`, limit: PROMPT_LIMIT },
    (s) => usePromptsStore.setState({ userPrompts: byUseCount(s.docs.map((d) => userEntry(d, uid))), loading: false }),
    PROMPT_ERRORS.loadUser,
    PROMPT_ERRORS.subscribeUser,
    true,
  );

  return () => {
    if (token === mine) dropToken();
  };
}

export function unsubscribePrompts(): void {
  dropToken();
}

/** Sign-out: no subscription and empty lists. */
export function clearPrompts(): void {
  dropToken();
  usePromptsStore.setState({ ...initial });
}

/** The user's templates first (so a name the user reused wins), then the default and public ones. */
export function getAllTemplates(): TemplateEntry[] {
  const s = usePromptsStore.getState();
  return [...s.userPrompts, ...s.defaultPrompts, ...s.publicPrompts];
}
