// The store's pages of local notes as the back end answers them (src/identity/local_scribes.cpp),
// over a list a test sets: newest first by created then id, "created:id" cursors, a search of
// title and content in any case, and changes since a version (a new list is a reset).
import type { LocalScribeEntry, LocalScribesChanges, LocalScribesPage } from "../commands/localScribes";

export interface Entry {
  id: number;
  created: number;
  title: string;
  content: string;
  decrypt_status: string;
  template_name?: string | null;
}

export function localNotesBackend(initial: Entry[] = []) {
  let entries: Entry[] = initial;
  let revision = 1;
  const ordered = () => [...entries].sort((a, b) => (a.created !== b.created ? b.created - a.created : b.id - a.id));
  const page = (list: Entry[], args: { cursor?: string | null; limit?: number }): LocalScribesPage => {
    let from = 0;
    if (args.cursor) {
      const [c, i] = args.cursor.split(":").map(Number);
      from = list.findIndex((e) => e.created < c! || (e.created === c && e.id < i!));
      if (from === -1) from = list.length;
    }
    const limit = args.limit ?? 50;
    const notes = list.slice(from, from + limit).map((e) => ({ template_name: null, ...e }) as LocalScribeEntry);
    const last = notes.at(-1);
    return {
      notes,
      total: list.length,
      next: from + limit < list.length && last ? `${last.created}:${last.id}` : null,
      version: String(revision),
    };
  };
  return {
    set(list: Entry[]) {
      entries = list;
      revision += 1;
    },
    /** The answer to one of the paged commands, or undefined for any other. */
    answer(cmd: string, args: unknown): LocalScribesPage | LocalScribesChanges | undefined {
      const a = (args ?? {}) as { cursor?: string | null; limit?: number; query?: string; since?: string };
      if (cmd === "get_local_scribes_page") return page(ordered(), a);
      if (cmd === "search_local_scribes") {
        const q = (a.query ?? "").trim().toLowerCase();
        return page(
          ordered().filter((e) => e.decrypt_status === "decrypted" && `${e.title} ${e.content}`.toLowerCase().includes(q)),
          a,
        );
      }
      if (cmd === "get_local_scribes_changes")
        return { notes: [], removed: [], reset: a.since !== String(revision), total: entries.length, version: String(revision) };
      return undefined;
    },
  };
}
