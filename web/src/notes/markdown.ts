// A note's Markdown as HTML for display: GitHub-flavoured (tables, strikethrough), then sanitised
// so that nothing in a note can run or reach out: no scripts, styles, frames, forms or event
// attributes, and no URL whose scheme is not http, https or mailto (relative ones included). Links
// are opened in the system browser by the note view, never in the window.
//
// A note may come from another device, so no note may hang or blank the window. The parser's
// work is linear in the note (its emphasis pass does not backtrack); past NESTING_LIMIT levels of
// containers the rest of the innermost one shows as written; a note longer than
// FORMAT_LIMIT_CHARS, or one the parser fails on, is shown as plain text under one line that
// says so; a long one in pages of about as many characters, drawn one after another as the reader
// reaches them, since laying out megabytes of text at once holds the window for seconds too.
import DOMPurify from "dompurify";
import MarkdownIt, { type StateBlock } from "markdown-it";

const SAFE_URL = /^(?:https?:|mailto:)/i;

/** Container levels (a quote is one, a list with its item two) drawn before the text goes plain. */
export const NESTING_LIMIT = 24;
/** Past this length a note is shown as plain text: formatting it would hold the window too long. */
export const FORMAT_LIMIT_CHARS = 100_000;

export const TOO_LONG_NOTICE = "This note is too long to format, so it is shown as plain text.";
export const FORMAT_FAILED_NOTICE = "This note couldn’t be formatted, so it is shown as plain text.";

/** A note shown as plain text because it is too long comes in pages of about this many characters. */
export const PLAIN_PAGE_CHARS = FORMAT_LIMIT_CHARS;

export interface RenderedNote {
  /** Sanitised HTML, or the note's text escaped; empty when the note comes in `pages`. */
  html: string;
  /** The one line above a note shown as plain text; null when it was formatted. */
  notice: string | null;
  /** A long note's text in pages (each ends at a line break when one is near), or null. */
  pages: string[] | null;
}

function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function plainBlock(text: string): string {
  return `<div class="note-plain">${escapeHtml(text)}</div>`;
}

// Runs before every other block rule: once the containers are this deep, the rest of the
// innermost one is its text as written. (The parser's own limit, set above this one, drops it.)
function deepText(state: StateBlock, startLine: number, endLine: number, silent: boolean): boolean {
  if (state.level < NESTING_LIMIT || silent) return false;
  const token = state.push("deep_text", "", 0);
  token.content = state.getLines(startLine, endLine, state.blkIndent, false);
  token.map = [startLine, endLine];
  token.block = true;
  state.line = endLine;
  return true;
}

const parser = new MarkdownIt({ html: true, linkify: false, typographer: false, maxNesting: NESTING_LIMIT + 4 });
parser.block.ruler.before("table", "deep_text", deepText);
parser.renderer.rules.deep_text = (tokens, idx) => plainBlock(tokens[idx].content);
// Strikethrough as the program's other Markdown writes it.
parser.renderer.rules.s_open = () => "<del>";
parser.renderer.rules.s_close = () => "</del>";

function sanitize(html: string): string {
  return DOMPurify.sanitize(html, {
    USE_PROFILES: { html: true },
    FORBID_TAGS: ["style", "script", "iframe", "frame", "object", "embed", "form", "input", "button", "textarea", "select", "link", "meta", "base"],
    FORBID_ATTR: ["style", "srcset", "formaction", "action"],
    ALLOWED_URI_REGEXP: SAFE_URL,
  });
}

/** `text` in pages of at most PLAIN_PAGE_CHARS, cut after a line break in a page's second half if there is one. */
export function plainPages(text: string): string[] {
  const pages: string[] = [];
  let at = 0;
  while (text.length - at > PLAIN_PAGE_CHARS) {
    let end = at + PLAIN_PAGE_CHARS;
    const lineEnd = text.lastIndexOf("\n", end - 1);
    if (lineEnd >= at + PLAIN_PAGE_CHARS / 2) end = lineEnd + 1;
    else if (/[\uD800-\uDBFF]/.test(text[end - 1])) end -= 1; // never between the halves of a character
    pages.push(text.slice(at, end));
    at = end;
  }
  pages.push(text.slice(at));
  return pages;
}

function plainNote(markdown: string, notice: string): RenderedNote {
  if (markdown.length <= PLAIN_PAGE_CHARS) return { html: plainBlock(markdown), notice, pages: null };
  return { html: "", notice, pages: plainPages(markdown) };
}

export function renderNoteMarkdown(markdown: string): RenderedNote {
  // DOMPurify hands its input back unchanged where it cannot sanitise: show plain text there.
  if (!DOMPurify.isSupported) return plainNote(markdown, FORMAT_FAILED_NOTICE);
  if (markdown.length > FORMAT_LIMIT_CHARS) return plainNote(markdown, TOO_LONG_NOTICE);
  try {
    return { html: sanitize(parser.render(markdown)), notice: null, pages: null };
  } catch {
    return plainNote(markdown, FORMAT_FAILED_NOTICE);
  }
}

/** The address a click in a rendered note should open outside the window, if it may. */
export function externalLinkTarget(target: EventTarget | null): string | null {
  const element = target instanceof Element ? target : target instanceof Node ? target.parentElement : null;
  const anchor = element?.closest("a[href]") ?? null;
  const href = anchor?.getAttribute("href") ?? null;
  return href !== null && SAFE_URL.test(href) ? href : null;
}
