// @vitest-environment jsdom
// jsdom: DOMPurify does not work on happy-dom's DOM (it keeps scripts and drops headings there).
import { expect, it } from "vitest";
import { externalLinkTarget, renderNoteMarkdown } from "./markdown";

it("renders headings, lists and tables", () => {
  const html = renderNoteMarkdown("# Plan\n\n- Rest\n- Fluids\n\n| Drug | Dose |\n| --- | --- |\n| A | 5 mg |\n\n~~old~~");
  const host = document.createElement("div");
  host.innerHTML = html;
  expect(host.querySelector("h1")?.textContent).toBe("Plan");
  expect([...host.querySelectorAll("li")].map((l) => l.textContent)).toEqual(["Rest", "Fluids"]);
  expect(host.querySelector("table td:last-child")?.textContent).toBe("5 mg");
  expect(host.querySelector("del")?.textContent).toBe("old");
});

it.each([
  ["<script>alert(1)</script>", "script"],
  ["<style>body{display:none}</style>", "style"],
  ['<img src="x" onerror="alert(1)">', "onerror"],
  ['<p style="position:fixed">x</p>', "style"],
  ["[click](javascript:alert(1))", "javascript:"],
  ['<a href="data:text/html,hi">x</a>', "data:"],
  ['<iframe src="https://example.org"></iframe>', "iframe"],
  ["[rel](notes/other)", "href"],
])("removes %s", (markdown, gone) => {
  expect(renderNoteMarkdown(markdown).toLowerCase()).not.toContain(gone);
});

it("keeps http, https and mailto links and names only those for the system browser", () => {
  const host = document.createElement("div");
  host.innerHTML = renderNoteMarkdown("[a](https://example.org/a) [b](mailto:dr@example.org) [c](http://example.org)");
  const links = [...host.querySelectorAll("a")];
  expect(links.map((a) => a.getAttribute("href"))).toEqual(["https://example.org/a", "mailto:dr@example.org", "http://example.org"]);
  expect(externalLinkTarget(links[0].firstChild)).toBe("https://example.org/a");
  const bad = document.createElement("a");
  bad.setAttribute("href", "file:///etc/passwd");
  expect(externalLinkTarget(bad)).toBeNull();
});

// A seeded generator of hostile notes: Markdown syntax, raw HTML and URLs mixed at random, and
// runs of the nesting that back-tracking parsers choke on. Whatever comes in, what goes out
// carries no script, event attribute, style or unsafe URL, and the whole run ends within the
// test's time bound (a renderer that goes quadratic on a note would hang the notes view).
function randomNotes(seed: number, count: number): string[] {
  let state = seed >>> 0;
  const next = () => {
    state = (state * 1664525 + 1013904223) >>> 0;
    return state / 2 ** 32;
  };
  const pick = <T,>(items: readonly T[]) => items[Math.floor(next() * items.length)];
  const pieces = [
    "# ", "## ", "- ", "1. ", "> ", "**", "*", "_", "~~", "`", "```\n", "|", " | --- |", "\n", "\n\n", "  ", "\\",
    "[", "]", "(", ")", "![", "<", ">", "&", "&#106;", "\"", "'", "=", "text", "Plan: aspirin 81 mg", "😀",
    "<script>alert(1)</script>", "<img src=x onerror=alert(1)>", "<a href=\"javascript:alert(1)\">x</a>",
    "<svg onload=alert(1)>", "<p style=\"position:fixed\">", "<iframe src=//e>", "<math><mi xlink:href=javascript:1>",
    "[x](javascript:alert(1))", "[x](JaVaScRiPt:alert(1))", "[x](data:text/html,hi)", "[x](https://example.org)",
    "<details open ontoggle=alert(1)>", "<form action=//e><button>", "<!--", "-->", "<![CDATA[", "]]>",
  ];
  const notes: string[] = [];
  for (let i = 0; i < count; i++) {
    let note = "";
    const length = 1 + Math.floor(next() * 60);
    for (let j = 0; j < length; j++) note += pick(pieces);
    if (next() < 0.15) note += pick(["> ", "[", "*", "<div>", "- ", "("]).repeat(500 + Math.floor(next() * 2000));
    notes.push(note);
  }
  return notes;
}

it("renders any generated note safely, within the time bound", () => {
  const host = document.createElement("div");
  for (const note of randomNotes(65, 300)) {
    const html = renderNoteMarkdown(note);
    host.innerHTML = html;
    for (const element of host.querySelectorAll("*")) {
      const tag = element.tagName.toLowerCase();
      expect(["script", "style", "iframe", "object", "embed", "form", "svg", "math"]).not.toContain(tag);
      for (const attribute of element.getAttributeNames()) {
        expect(attribute.startsWith("on"), `${attribute} in ${JSON.stringify(note.slice(0, 80))}`).toBe(false);
        expect(attribute).not.toBe("style");
      }
      for (const name of ["href", "src", "xlink:href"]) {
        const url = element.getAttribute(name);
        if (url !== null) expect(url, JSON.stringify(note.slice(0, 80))).toMatch(/^(?:https?:|mailto:)/i);
      }
    }
  }
}, 60_000);
