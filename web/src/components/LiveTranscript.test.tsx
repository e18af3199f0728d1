// @vitest-environment happy-dom
import { act } from "react";
import { describe, expect, it } from "vitest";
import type { TranscriptView } from "../commands/overlay";
import { mountPerTest } from "../testing/mount";
import { LiveTranscript } from "./LiveTranscript";

const page = mountPerTest();
const view = (texts: [string, boolean][], operationId = "op"): TranscriptView => ({
  operationId,
  revision: 1,
  finalized: false,
  segments: texts.map(([text, finalized], i) => ({ sequence: i + 1, text, finalized })),
});
const box = () => page.host.querySelector<HTMLDivElement>(".recording-transcript")!;

// The test document lays nothing out: give the box a height and a content height.
function sized(el: HTMLElement, content: () => number, height = 100) {
  Object.defineProperty(el, "clientHeight", { configurable: true, get: () => height });
  Object.defineProperty(el, "scrollHeight", { configurable: true, get: content });
}

describe("LiveTranscript", () => {
  it("marks drafts and confirmed phrases, and shows the placeholder when empty", () => {
    act(() => page.root.render(<LiveTranscript view={view([])} placeholder="Listening…" />));
    expect(box().className).toBe("recording-transcript is-empty");
    expect(page.host.querySelector('[role="status"]')?.textContent).toBe("Listening…");
    act(() => page.root.render(<LiveTranscript view={view([["Chest pain", true], ["", true], ["since Monday", false]])} />));
    const spans = [...box().querySelectorAll("[data-state]")];
    expect(spans.map((s) => [s.getAttribute("data-state"), s.getAttribute("data-sequence"), s.textContent])).toEqual([
      ["confirmed", "1", "Chest pain"],
      ["confirmed", "2", ""],
      ["draft", "3", "since Monday"],
    ]);
    expect(spans[2].getAttribute("title")).toBe("This phrase may change until the next pause.");
    expect(box().getAttribute("aria-label")).toBe("Live transcript");
  });

  it("follows the end until a selection inside it, and again once scrolled back within 24 px", () => {
    let content = 300;
    act(() => page.root.render(<LiveTranscript text="one" />));
    sized(box(), () => content);
    act(() => page.root.render(<LiveTranscript text="one two" />));
    expect(box().scrollTop).toBe(300);

    const range = document.createRange();
    range.selectNodeContents(box());
    window.getSelection()!.removeAllRanges();
    window.getSelection()!.addRange(range);
    content = 400;
    act(() => page.root.render(<LiveTranscript text="one two three" />));
    expect(box().scrollTop).toBe(300);
    window.getSelection()!.removeAllRanges();

    box().scrollTop = 277;
    act(() => void box().dispatchEvent(new Event("scroll")));
    content = 500;
    act(() => page.root.render(<LiveTranscript text="one two three four" />));
    expect(box().scrollTop).toBe(500);
  });
});
