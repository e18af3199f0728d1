// The notes list inside the workspace shell: Home's "Recent notes", the My notes page with its
// search and source filter, the rows grouped by day, the empty states and the notes banner. The
// shell owns what outlives a page (the search text, the filter, the open note, the unlock
// dialog); these views only report what the user picked.
import "./notes.css";
import { Fragment, type RefObject } from "react";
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

function NoteRow({ note, actions }: { note: NoteListItem; actions: NoteRowActions }) {
  const sourceTitle = note.source === "local" ? "On this device" : "Synced";
  return (
    <li>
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

function ListBody(props: { source: NotesSource; shown: NoteListItem[]; query: string; actions: NoteRowActions; onClearSearch?: () => void }) {
  const { source, shown } = props;
  if (source.loading && shown.length === 0) return <Gathering />;
  if (shown.length === 0) return <EmptyNotes query={props.query} onClearSearch={props.onClearSearch} />;
  return <NoteRows notes={shown} actions={props.actions} />;
}

export interface RecentNotesProps extends NoteRowActions {
  source: NotesSource;
  onViewAll(): void;
  query?: string;
  filter?: SourceFilter;
}

/** Home's slot: the six newest notes. */
export function RecentNotes({ source, onViewAll, query = "", filter = "all", ...actions }: RecentNotesProps) {
  const shown = filterNotes(source.notes, query, filter).slice(0, RECENT_COUNT);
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
  const shown = filterNotes(source.notes, query, filter);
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
      <ListBody source={source} shown={shown} query={query} actions={props} onClearSearch={clear} />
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
