// A note's Markdown as HTML for display: GitHub-flavoured (tables, strikethrough), then sanitised
// so that nothing in a note can run or reach out: no scripts, styles, frames, forms or event
// attributes, and no URL whose scheme is not http, https or mailto (relative ones included). Links
// are opened in the system browser by the note view, never in the window.
import DOMPurify from "dompurify";
import { marked } from "marked";

const SAFE_URL = /^(?:https?:|mailto:)/i;

function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

export function renderNoteMarkdown(markdown: string): string {
  // DOMPurify hands its input back unchanged where it cannot sanitise: show plain text there.
  if (!DOMPurify.isSupported) return `<pre>${escapeHtml(markdown)}</pre>`;
  const html = marked.parse(markdown, { async: false, gfm: true, breaks: false });
  return DOMPurify.sanitize(html, {
    USE_PROFILES: { html: true },
    FORBID_TAGS: ["style", "script", "iframe", "frame", "object", "embed", "form", "input", "button", "textarea", "select", "link", "meta", "base"],
    FORBID_ATTR: ["style", "srcset", "formaction", "action"],
    ALLOWED_URI_REGEXP: SAFE_URL,
  });
}

/** The address a click in a rendered note should open outside the window, if it may. */
export function externalLinkTarget(target: EventTarget | null): string | null {
  const element = target instanceof Element ? target : target instanceof Node ? target.parentElement : null;
  const anchor = element?.closest("a[href]") ?? null;
  const href = anchor?.getAttribute("href") ?? null;
  return href !== null && SAFE_URL.test(href) ? href : null;
}
