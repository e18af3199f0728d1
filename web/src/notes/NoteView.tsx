// One open note: read it (as sanitised Markdown, or its transcript), copy it as formatted text,
// and edit its title and text. Saving goes back to the store the note came from; a cloud save is
// checked against the `updated` the edit started from, so another device's change is never
// overwritten. While edits are unsaved the shell is told, and a reload or close asks first.
import "./notes.css";
import { useEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import { isCommandError } from "../bridge/commandError";
import { Button } from "../components/Button";
import { BackIcon, CloudIcon, DeviceIcon, PencilIcon } from "../components/icons";
import { SmartPushPanel } from "../emr/SmartPushPanel";
import { copyMarkdownFormatted } from "../lib/notePaste";
import { openExternalUrl } from "../lib/openExternalUrl";
import { externalLinkTarget, renderNoteMarkdown, type RenderedNote } from "./markdown";
import { noteLongDate, UNTITLED, type NoteListItem } from "./noteItems";
import { saveNote } from "./saveNote";

export const COPY_FAILED_TEXT = "Couldn’t copy this note. Please try again.";
export const SAVE_FAILED_TEXT = "Couldn’t save. Your changes are still here.";
export const COPIED_MS = 2000;

export interface NoteViewProps {
  note: NoteListItem;
  userId: string;
  privacyMode: boolean;
  /** Formatted text for Smart Push. */
  richText?: boolean;
  onBack(): void;
  onSaved(): void;
  onUnsavedChange?(unsaved: boolean): void;
}

export function NoteView({ note, userId, privacyMode, richText = true, onBack, onSaved, onUnsavedChange }: NoteViewProps) {
  const [editing, setEditing] = useState(false);
  const [draftTitle, setDraftTitle] = useState("");
  const [draftContent, setDraftContent] = useState("");
  const [saved, setSaved] = useState<{ title: string; content: string; updated?: string } | null>(null);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [view, setView] = useState<"note" | "transcript">("note");
  const [pushOpen, setPushOpen] = useState(false);
  // The conflict token of the edit in progress: the note's `updated` when editing began.
  const baseUpdated = useRef<string | undefined>(undefined);
  const mounted = useRef(true);
  const editor = useRef<HTMLTextAreaElement>(null);

  const shown = saved ? { title: saved.title, content: saved.content } : { title: note.title, content: note.content };
  const unsaved = editing && (draftTitle !== shown.title || draftContent !== shown.content);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // Reported on a change only: a host that hands a new callback on every render (and redraws when
  // told) must not be told again and again.
  const reportUnsaved = useRef(onUnsavedChange);
  reportUnsaved.current = onUnsavedChange;
  useEffect(() => {
    reportUnsaved.current?.(unsaved);
  }, [unsaved]);
  useEffect(() => () => reportUnsaved.current?.(false), []);

  useEffect(() => {
    if (!unsaved) return;
    const guard = (e: BeforeUnloadEvent) => {
      e.preventDefault();
      e.returnValue = "";
    };
    window.addEventListener("beforeunload", guard);
    return () => window.removeEventListener("beforeunload", guard);
  }, [unsaved]);

  useEffect(() => {
    if (editing) editor.current?.focus();
  }, [editing]);

  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(timer);
  }, [copied]);

  const hasTranscript = note.transcript !== "" && note.transcript !== shown.content;
  const showing = !editing && hasTranscript && view === "transcript" ? note.transcript : shown.content;
  const rendered = useMemo(() => renderNoteMarkdown(showing), [showing]);

  const startEditing = () => {
    setDraftTitle(shown.title);
    setDraftContent(shown.content);
    baseUpdated.current = saved?.updated ?? note.updated;
    setError(null);
    setEditing(true);
  };

  const copy = async () => {
    setError(null);
    try {
      await copyMarkdownFormatted(hasTranscript && view === "transcript" ? note.transcript : shown.content);
      if (mounted.current) setCopied(true);
    } catch {
      if (mounted.current) setError(COPY_FAILED_TEXT);
    }
  };

  const save = async () => {
    setSaving(true);
    setError(null);
    const title = draftTitle.trim() || UNTITLED;
    try {
      const outcome = await saveNote(note, title, draftContent, userId, baseUpdated.current);
      if (!mounted.current) return;
      setSaved({ title, content: draftContent, updated: outcome.updated ?? saved?.updated });
      setEditing(false);
      onSaved();
    } catch (failure) {
      // A command's refusal is the back end's wording, not a message for this view.
      if (mounted.current) setError(failure instanceof Error && !isCommandError(failure) ? failure.message : SAVE_FAILED_TEXT);
    } finally {
      if (mounted.current) setSaving(false);
    }
  };

  const openLink = (e: MouseEvent) => {
    const anchor = e.target instanceof Element ? e.target.closest("a") : null;
    if (!anchor) return;
    e.preventDefault();
    const href = externalLinkTarget(e.target);
    if (href) void openExternalUrl(href).catch(() => undefined);
  };

  const statusText = note.source === "local" ? "On this device" : note.pending ? "Syncing" : "Synced note";

  return (
    <article className="note-view">
      <div className="note-view__toolbar">
        <button type="button" className="notes-link-button" disabled={editing} onClick={onBack}>
          <BackIcon size={14} /> My notes
        </button>
        <div className="note-view__actions">
          {editing ? (
            <>
              <Button variant="secondary" size="sm" disabled={saving} onClick={() => setEditing(false)}>
                Cancel
              </Button>
              <Button size="sm" disabled={saving} onClick={() => void save()}>
                {saving ? "Saving…" : "Save changes"}
              </Button>
            </>
          ) : (
            <>
              <button type="button" className="note-view__icon-button" aria-label="Edit note" title="Edit note" onClick={startEditing}>
                <PencilIcon />
              </button>
              <Button variant="secondary" size="sm" onClick={() => void copy()}>
                {copied ? "Copied" : "Copy note"}
              </Button>
              {!privacyMode && (
                <Button variant="secondary" size="sm" onClick={() => setPushOpen(true)}>
                  Smart Push
                </Button>
              )}
            </>
          )}
        </div>
      </div>
      <p className="note-view__meta">
        {note.source === "local" ? <DeviceIcon size={14} /> : <CloudIcon size={14} />} {statusText}
        <span aria-hidden="true"> · </span>
        {noteLongDate(note.created)}
      </p>
      {editing ? (
        <input className="cv-input cv-input--default note-view__title-input" aria-label="Note title" value={draftTitle}
          onChange={(e) => setDraftTitle(e.target.value)} />
      ) : (
        <h1 className="note-view__title">{shown.title}</h1>
      )}
      {error && (
        <p className="note-view__error" role="alert">
          {error}
        </p>
      )}
      {!editing && hasTranscript && (
        <div className="notes-filter" role="group" aria-label="Show">
          <button type="button" className="notes-filter__option" aria-pressed={view === "note"} onClick={() => setView("note")}>
            Note
          </button>
          <button type="button" className="notes-filter__option" aria-pressed={view === "transcript"} onClick={() => setView("transcript")}>
            Transcript
          </button>
        </div>
      )}
      {editing ? (
        <>
          <p className="note-view__hint">Edit your note. Markdown headings and lists are supported.</p>
          <textarea ref={editor} className="cv-input note-view__editor" aria-label="Note content" value={draftContent}
            onChange={(e) => setDraftContent(e.target.value)}
            onKeyDown={(e) => {
              // Escape keeps the edits: nothing outside the editor may take it as "close".
              if (e.key === "Escape") e.stopPropagation();
            }} />
        </>
      ) : (
        <>
          {rendered.notice && <p className="note-view__notice">{rendered.notice}</p>}
          {rendered.pages ? (
            <PlainPages pages={rendered.pages} />
          ) : (
            /* Sanitised HTML, or the escaped text (markdown.ts); links open in the system browser. */
            <div className="note-view__body" onClick={openLink} dangerouslySetInnerHTML={{ __html: rendered.html }} />
          )}
        </>
      )}
      {pushOpen && !privacyMode && (
        <SmartPushPanel noteTitle={shown.title} noteContent={shown.content} richTextEnabled={richText}
          onClose={() => setPushOpen(false)} />
      )}
    </article>
  );
}

/**
 * A long note's plain text, one page drawn at a time: the next follows when the reader scrolls
 * to the end of the last (or presses "Show more of this note"), so the window is never held by
 * laying out the whole text at once.
 */
function PlainPages({ pages }: { pages: NonNullable<RenderedNote["pages"]> }) {
  const [count, setCount] = useState(1);
  const [drawnFrom, setDrawnFrom] = useState(pages);
  if (drawnFrom !== pages) {
    // Another text (the transcript, a saved edit): from its first page again.
    setDrawnFrom(pages);
    setCount(1);
  }
  const more = useRef<HTMLButtonElement>(null);
  const left = count < pages.length;
  useEffect(() => {
    const button = more.current;
    if (!left || !button || typeof IntersectionObserver === "undefined") return;
    const seen = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) setCount((c) => Math.min(c + 1, pages.length));
    });
    seen.observe(button);
    return () => seen.disconnect();
  }, [left, count, pages.length]);
  return (
    <>
      <div className="note-view__body">
        {pages.slice(0, count).map((page, i) => (
          <div key={i} className="note-plain">
            {page}
          </div>
        ))}
      </div>
      {left && (
        <Button ref={more} variant="secondary" size="sm" className="note-view__more" onClick={() => setCount((c) => c + 1)}>
          Show more of this note
        </Button>
      )}
    </>
  );
}
