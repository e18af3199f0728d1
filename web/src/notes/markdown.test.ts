// @vitest-environment jsdom
// jsdom: DOMPurify does not work on happy-dom's DOM (it keeps scripts and drops headings there).
import DOMPurify from "dompurify";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  externalLinkTarget,
  FORMAT_FAILED_NOTICE,
  FORMAT_LIMIT_CHARS,
  NESTING_LIMIT,
  PLAIN_PAGE_CHARS,
  plainPages,
  renderNoteMarkdown,
  TOO_LONG_NOTICE,
} from "./markdown";

function drawn(html: string): HTMLDivElement {
  const host = document.createElement("div");
  host.innerHTML = html;
  return host;
}

/** How many elements matching `selector` enclose one another from the top. */
function depthOf(host: Element, selector: string): number {
  let depth = 0;
  for (let el = host.querySelector(selector); el; el = el.querySelector(`:scope > ${selector}, :scope > * > ${selector}`)) depth += 1;
  return depth;
}

afterEach(() => vi.restoreAllMocks());

it("renders headings, lists and tables", () => {
  const { html, notice } = renderNoteMarkdown("# Plan\n\n- Rest\n- Fluids\n\n| Drug | Dose |\n| --- | --- |\n| A | 5 mg |\n\n~~old~~");
  const host = drawn(html);
  expect(notice).toBeNull();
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
  ["[click](javascript:alert(1))", 'href="javascript:'],
  ['<a href="data:text/html,hi">x</a>', "data:"],
  ['<iframe src="https://example.org"></iframe>', "iframe"],
  ["[rel](notes/other)", "href"],
])("removes %s", (markdown, gone) => {
  expect(renderNoteMarkdown(markdown).html.toLowerCase()).not.toContain(gone);
});

it("keeps http, https and mailto links and names only those for the system browser", () => {
  const host = drawn(renderNoteMarkdown("[a](https://example.org/a) [b](mailto:dr@example.org) [c](http://example.org)").html);
  const links = [...host.querySelectorAll("a")];
  expect(links.map((a) => a.getAttribute("href"))).toEqual(["https://example.org/a", "mailto:dr@example.org", "http://example.org"]);
  expect(externalLinkTarget(links[0].firstChild)).toBe("https://example.org/a");
  const bad = document.createElement("a");
  bad.setAttribute("href", "file:///etc/passwd");
  expect(externalLinkTarget(bad)).toBeNull();
});

// The shapes that held or blanked the window, each at ten times the size it was found at. A
// renderer that backtracks or recurses per level would exceed the test's time limit or throw.
describe("notes that cannot hurt the window", () => {
  it("draws quotes down to the limit and the text past it as written", () => {
    const { html, notice } = renderNoteMarkdown(`${">".repeat(20_000)} deep text`);
    const host = drawn(html);
    expect(notice).toBeNull();
    expect(depthOf(host, "blockquote")).toBe(NESTING_LIMIT);
    const rest = host.querySelector(".note-plain")?.textContent ?? "";
    expect(rest.endsWith(" deep text")).toBe(true);
    expect(rest.length).toBe(20_000 - NESTING_LIMIT + " deep text".length);
  });

  it.each([
    ["list markers", `${"- ".repeat(10_000)}x`],
    ["quotes and lists", `${"> - ".repeat(5_000)}x`],
  ])("keeps every word of nested %s", (_name, markdown) => {
    const { html, notice } = renderNoteMarkdown(markdown);
    expect(notice).toBeNull();
    expect(drawn(html).querySelector(".note-plain")?.textContent?.endsWith("x")).toBe(true);
  });

  it("formats emphasis runs up to the length limit in one pass", () => {
    const runs = Math.floor(FORMAT_LIMIT_CHARS / 3);
    const { html, notice } = renderNoteMarkdown("_a*".repeat(runs));
    expect(notice).toBeNull();
    expect(drawn(html).textContent?.replace(/[_*\s]/g, "")).toBe("a".repeat(runs));
  });

  it.each([
    ["emphasis runs", "_a*".repeat(40_000)],
    ["longer emphasis runs", "_a*".repeat(500_000)],
    ["a list 1,000 deep", Array.from({ length: 1_000 }, (_, i) => `${"  ".repeat(i)}- x`).join("\n")],
    ["a table of 500,000 rows", ["| a | b |", "| --- | --- |", ...Array.from({ length: 500_000 }, (_, i) => `| row ${i} | v<${i}> |`)].join("\n")],
  ])("shows %s past the length limit as plain text, in pages", (_name, markdown) => {
    const { html, notice, pages } = renderNoteMarkdown(markdown);
    expect(notice).toBe(TOO_LONG_NOTICE);
    expect(html).toBe("");
    expect(pages!.join("")).toBe(markdown);
    expect(pages!.every((p) => p.length > 0 && p.length <= PLAIN_PAGE_CHARS)).toBe(true);
  });

  it("cuts pages after a line break near their end, else at their length, never inside a character", () => {
    const line = `${"x".repeat(999)}\n`;
    const lines = plainPages(line.repeat(250));
    expect(lines.map((p) => p.length)).toEqual([100_000, 100_000, 50_000]);
    expect(lines.every((p) => p.endsWith("\n"))).toBe(true);
    // No line break in the second half of the page: cut at its length, the pair of a 😀 kept whole.
    const text = "a".repeat(PLAIN_PAGE_CHARS - 1) + "😀" + "b".repeat(10);
    const pages = plainPages(text);
    expect(pages.map((p) => p.length)).toEqual([PLAIN_PAGE_CHARS - 1, 12]);
    expect(pages[1].startsWith("😀")).toBe(true);
    expect(plainPages("short")).toEqual(["short"]);
  });

  it("shows a note the renderer fails on as plain text, escaped", () => {
    vi.spyOn(DOMPurify, "sanitize").mockImplementation(() => {
      throw new RangeError("Maximum call stack size exceeded");
    });
    const { html, notice } = renderNoteMarkdown("# Plan <b>now</b>");
    expect(notice).toBe(FORMAT_FAILED_NOTICE);
    expect(drawn(html).textContent).toBe("# Plan <b>now</b>");
  });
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
    host.innerHTML = renderNoteMarkdown(note).html;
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
