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
