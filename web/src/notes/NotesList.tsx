// The notes list inside the workspace shell: Home's "Recent notes", the My notes page with its
// search and source filter, the rows grouped by day, the empty states and the notes banner. The
// shell owns what outlives a page (the search text, the filter, the open note, the unlock
// dialog); these views only report what the user picked.
import "./notes.css";
import { Fragment, memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type RefObject } from "react";
import { Button } from "../components/Button";
import { CloseIcon, CloudIcon, DeviceIcon, DocumentIcon, LockIcon, SearchIcon } from "../components/icons";
import {
  filterNotes,
  noteDateLabel,
  noteKey,
  noteSubtitle,
  noteTimeLabel,
  UNTITLED,
  type NoteListItem,
  type SourceFilter,
} from "./noteItems";
import type { NotesSource } from "./useNotesSource";

export const DECRYPT_FAILED_MESSAGE = "This note couldn’t be decrypted. Try reopening it after signing in again.";
export const RECENT_COUNT = 6;

export interface NoteRowActions {
  /** A readable note was picked. */
  onOpen(note: NoteListItem): void;
  /** Opens the shell's "Unlock local notes" dialog. */
  onUnlock(): void;
  /** Shows the shell's page message. */
  onMessage(text: string): void;
}

/** The click rules of a row: locked asks to unlock, unreadable says why, else it opens. */
export function pickNote(note: NoteListItem, actions: NoteRowActions): void {
  if (note.locked) actions.onUnlock();
  else if (note.failed) actions.onMessage(DECRYPT_FAILED_MESSAGE);
  else actions.onOpen(note);
}

function NoteRowButton({ note, actions }: { note: NoteListItem; actions: NoteRowActions }) {
  const sourceTitle = note.source === "local" ? "On this device" : "Synced";
  return (
      <button type="button" className="note-row" onClick={() => pickNote(note, actions)}>
        <span className="note-row__icon">{note.locked ? <LockIcon /> : <DocumentIcon />}</span>
        <span className="note-row__text">
          <span className="note-row__title">{note.title || UNTITLED}</span>
          <span className="note-row__subtitle">{noteSubtitle(note)}</span>
        </span>
        <span className="note-row__source" title={sourceTitle}>
          {note.source === "local" ? <DeviceIcon title={sourceTitle} size={14} /> : <CloudIcon title={sourceTitle} size={14} />}
        </span>
        <time className="note-row__time" dateTime={new Date(note.created).toISOString()}>
          {noteTimeLabel(note.created)}
        </time>
      </button>
  );
}

function NoteRow({ note, actions }: { note: NoteListItem; actions: NoteRowActions }) {
  return (
    <li>
      <NoteRowButton note={note} actions={actions} />
    </li>
  );
}

/** Rows with a date heading before the first and wherever the day changes. */
export function NoteRows({ notes, actions, now = Date.now() }: { notes: NoteListItem[]; actions: NoteRowActions; now?: number }) {
  let previous: string | null = null;
  return (
    <ul className="note-rows">
      {notes.map((note) => {
        const label = noteDateLabel(note.created, now);
        const heading = label !== previous;
        previous = label;
        return (
          <Fragment key={noteKey(note)}>
            {heading && (
              <li className="note-rows__day" role="presentation">
                <h3>{label}</h3>
              </li>
            )}
            <NoteRow note={note} actions={actions} />
          </Fragment>
        );
      })}
    </ul>
  );
}


// The windowed list: every row and day heading has a fixed height, so where each sits is known
// without laying out the others, and only those near the screen are in the page.
export const ROW_HEIGHT = 62;
export const DAY_HEIGHT = 36;
const OVERSCAN_PX = 480;
// A page without layout (or a list not on screen yet) is drawn as if its screen were this tall.
const FALLBACK_VIEW_PX = 900;

type Placed = { kind: "day"; label: string; top: number } | { kind: "note"; note: NoteListItem; top: number };

// Day labels by local day: formatting a date is slow, and thousands of notes share few days.
const labelCache = new Map<string, string>();
function dayLabel(created: number, now: number): string {
  const d = new Date(created);
  const today = new Date(now);
  const id = `${today.getFullYear()}-${today.getMonth()}-${today.getDate()}|${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
  let label = labelCache.get(id);
  if (label === undefined) {
    if (labelCache.size > 5000) labelCache.clear();
    label = noteDateLabel(created, now);
    labelCache.set(id, label);
  }
  return label;
}

function placeRows(notes: NoteListItem[], now: number): { items: Placed[]; height: number } {
  const items: Placed[] = [];
  let top = 0;
  let previous: string | null = null;
  for (const note of notes) {
    const label = dayLabel(note.created, now);
    if (label !== previous) {
      items.push({ kind: "day", label, top });
      top += DAY_HEIGHT;
      previous = label;
    }
    items.push({ kind: "note", note, top });
    top += ROW_HEIGHT;
  }
  return { items, height: top };
}

function scrollParent(el: HTMLElement): HTMLElement | null {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const overflow = getComputedStyle(p).overflowY;
    if (overflow === "auto" || overflow === "scroll") return p;
  }
  return null;
}

/** The first item whose bottom is below `y`. */
function firstBelow(items: Placed[], y: number): number {
  let lo = 0;
  let hi = items.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    const it = items[mid]!;
    const bottom = it.top + (it.kind === "day" ? DAY_HEIGHT : ROW_HEIGHT);
    if (bottom <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

const WindowedRow = memo(function WindowedRow({ item, actions }: { item: Placed; actions: NoteRowActions }) {
  if (item.kind === "day")
    return (
      <li className="note-rows__day" role="presentation" style={{ top: item.top }}>
        <h3>{item.label}</h3>
      </li>
    );
  return (
    <li style={{ top: item.top }}>
      <NoteRowButton note={item.note} actions={actions} />
    </li>
  );
});

/**
 * The rows of a long list, drawn only near the screen of the scrolling element around it.
 * `unloaded` notes still to come keep their room below; `onNeedRows`(count) asks for at least
 * that many notes as the end of the loaded ones comes near.
 */
export function WindowedNoteRows(props: {
  notes: NoteListItem[];
  actions: NoteRowActions;
  unloaded?: number;
  onNeedRows?(count: number): void;
  now?: number;
}) {
  const { notes, actions, unloaded = 0, onNeedRows } = props;
  const dayKey = new Date(props.now ?? Date.now()).toDateString();
  const now = props.now ?? Date.now();
  // eslint-disable-next-line react-hooks/exhaustive-deps -- labels change only with the day
  const layout = useMemo(() => placeRows(notes, now), [notes, dayKey]);
  const listRef = useRef<HTMLUListElement>(null);
  const [view, setView] = useState({ top: 0, bottom: FALLBACK_VIEW_PX });
  const layoutRef = useRef(layout);
  layoutRef.current = layout;

  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list) return;
    const scroller = scrollParent(list);
    let frame = 0;
    const measure = () => {
      frame = 0;
      const listTop = list.getBoundingClientRect().top;
      const viewTop = scroller ? scroller.getBoundingClientRect().top : 0;
      const height = (scroller ? scroller.clientHeight : window.innerHeight) || FALLBACK_VIEW_PX;
      const top = Math.max(0, viewTop - listTop);
      // Only a move across a row changes what is drawn.
      const snap = (y: number) => Math.floor(y / ROW_HEIGHT) * ROW_HEIGHT;
      setView((v) => (v.top === snap(top) && v.bottom === snap(top + height) ? v : { top: snap(top), bottom: snap(top + height) }));
    };
    const onScroll = () => {
      if (frame === 0) frame = requestAnimationFrame(measure);
    };
    measure();
    const target: HTMLElement | Window = scroller ?? window;
    target.addEventListener("scroll", onScroll, { passive: true });
    window.addEventListener("resize", onScroll);
    return () => {
      if (frame !== 0) cancelAnimationFrame(frame);
      target.removeEventListener("scroll", onScroll);
      window.removeEventListener("resize", onScroll);
    };
  }, []);

  const { items, height } = layout;
  const start = firstBelow(items, view.top - OVERSCAN_PX);
  let end = start;
  while (end < items.length && items[end]!.top < view.bottom + OVERSCAN_PX) end += 1;
  const lastNote = end > 0 ? items.slice(0, end).filter((i) => i.kind === "note").length : 0;

  // Rows for the screen and one more below it, before it is reached.
  useEffect(() => {
    if (!onNeedRows) return;
    const screen = Math.ceil((view.bottom - view.top) / ROW_HEIGHT) + 1;
    const needed = Math.max(lastNote, Math.floor(view.bottom / ROW_HEIGHT)) + screen * 2;
    if (view.bottom + OVERSCAN_PX * 2 >= layoutRef.current.height || needed > notes.length) onNeedRows(needed);
  }, [onNeedRows, view, lastNote, notes.length]);

  const shown = items.slice(start, end);
  return (
    <ul ref={listRef} className="note-rows note-rows--windowed" style={{ height: height + unloaded * ROW_HEIGHT }}>
      {shown.map((item) => (
        <WindowedRow key={item.kind === "day" ? `day:${item.top}` : noteKey(item.note)} item={item} actions={actions} />
      ))}
    </ul>
  );
}

function UnlockNudge({ onUnlock }: { onUnlock(): void }) {
  return (
    <button type="button" className="notes-unlock-nudge" onClick={onUnlock}>
      <LockIcon size={14} /> Unlock your local notes
    </button>
  );
}

function Gathering() {
  return (
    <p className="notes-gathering" role="status">
      <span className="spinner" aria-hidden="true" /> Gathering your notes…
    </p>
  );
}

function EmptyNotes({ query, onClearSearch }: { query: string; onClearSearch?: () => void }) {
  const searching = query.trim() !== "";
  return (
    <div className="notes-empty">
      <h3>{searching ? "No matching notes" : "A little less typing starts here."}</h3>
      <p>
        {searching
          ? "Try a different title or a few words from your note."
          : "Record a conversation. We’ll turn it into a note you can make your own."}
      </p>
      {searching && onClearSearch && (
        <Button variant="secondary" size="sm" onClick={onClearSearch}>
          Clear search
        </Button>
      )}
    </div>
  );
}

function ListBody(props: {
  source: NotesSource;
  shown: NoteListItem[];
  query: string;
  actions: NoteRowActions;
  onClearSearch?: () => void;
  windowed?: boolean;
}) {
  const { source, shown } = props;
  if (source.loading && shown.length === 0) return <Gathering />;
  if (shown.length === 0) return <EmptyNotes query={props.query} onClearSearch={props.onClearSearch} />;
  if (props.windowed)
    return <WindowedNoteRows notes={shown} actions={props.actions} unloaded={source.unloaded ?? 0} onNeedRows={source.want} />;
  return <NoteRows notes={shown} actions={props.actions} />;
}

/**
 * The notes a view shows: a source that searches (the store's search) has filtered them by the
 * query already; one that does not is filtered here.
 */
function useShown(source: NotesSource, query: string, filter: SourceFilter): NoteListItem[] {
  const { search } = source;
  useEffect(() => search?.(query), [search, query]);
  return useMemo(() => filterNotes(source.notes, search ? "" : query, filter), [source.notes, search, query, filter]);
}

export interface RecentNotesProps extends NoteRowActions {
  source: NotesSource;
  onViewAll(): void;
  query?: string;
  filter?: SourceFilter;
}

/** Home's slot: the six newest notes. */
export function RecentNotes({ source, onViewAll, query = "", filter = "all", ...actions }: RecentNotesProps) {
  const { want } = source;
  useEffect(() => want?.(RECENT_COUNT), [want]);
  const shown = useShown(source, query, filter).slice(0, RECENT_COUNT);
  return (
    <section className="recent-notes" aria-labelledby="recent-notes-heading">
      <header className="recent-notes__header">
        <h2 id="recent-notes-heading">Recent notes</h2>
        <button type="button" className="notes-link-button" onClick={onViewAll}>
          View all <span aria-hidden="true">→</span>
        </button>
      </header>
      {source.locked && <UnlockNudge onUnlock={actions.onUnlock} />}
      <ListBody source={source} shown={shown} query={query} actions={actions} />
    </section>
  );
}

export interface MyNotesPageProps extends NoteRowActions {
  source: NotesSource;
  privacyMode: boolean;
  query: string;
  onQueryChange(query: string): void;
  filter: SourceFilter;
  onFilterChange(filter: SourceFilter): void;
  /** The shell focuses the search field for Cmd+K, by this id or through the ref. */
  searchId?: string;
  searchRef?: RefObject<HTMLInputElement | null>;
}

const FILTERS: { value: SourceFilter; label: string }[] = [
  { value: "all", label: "All notes" },
  { value: "cloud", label: "Synced" },
  { value: "local", label: "On this device" },
];

export function MyNotesPage(props: MyNotesPageProps) {
  const { source, query, filter } = props;
  const shown = useShown(source, query, filter);
  const clear = () => props.onQueryChange("");
  return (
    <section className="my-notes">
      <header className="my-notes__header">
        <p className="my-notes__eyebrow">
          <span aria-hidden="true">✦</span> YOUR WORKSPACE
        </p>
        <h1>My notes</h1>
        <p className="my-notes__lede">Every conversation, a little clearer.</p>
      </header>
      <div className="my-notes__tools">
        <div className="my-notes__search">
          <SearchIcon />
          <input ref={props.searchRef} id={props.searchId} type="search" className="cv-input cv-input--default" placeholder="Search your notes"
            aria-label="Search your notes" value={query} onChange={(e) => props.onQueryChange(e.target.value)} />
          {query !== "" && (
            <button type="button" className="my-notes__clear" aria-label="Clear search" title="Clear search" onClick={clear}>
              <CloseIcon size={14} />
            </button>
          )}
        </div>
        <div className="notes-filter" role="group" aria-label="Show notes">
          {FILTERS.filter((f) => !(props.privacyMode && f.value === "cloud")).map((f) => (
            <button key={f.value} type="button" className="notes-filter__option" aria-pressed={filter === f.value}
              onClick={() => props.onFilterChange(f.value)}>
              {f.label}
            </button>
          ))}
        </div>
      </div>
      {source.locked && <UnlockNudge onUnlock={props.onUnlock} />}
      <ListBody source={source} shown={shown} query={query} actions={props} onClearSearch={clear} windowed />
      {/* Also under "No matching notes": the note searched for may be on an older page. */}
      {source.hasMore && (
        <div className="my-notes__more">
          <Button variant="secondary" onClick={source.loadMore}>
            Load older notes
          </Button>
        </div>
      )}
    </section>
  );
}

/** The shell's banner for a notes failure; "Try again" restarts the cloud notes and reloads. */
export function NotesBanner({ source }: { source: NotesSource }) {
  if (!source.error) return null;
  return (
    <div className="notes-banner" role="alert">
      <span>{source.error}</span>
      <Button variant="secondary" size="sm"
        onClick={() => {
          source.retryCloud();
          source.refresh();
        }}>
        Try again
      </Button>
    </div>
  );
}
