// Finding and driving controls in page tests the way a user names them.
import { act } from "react";

/** The button whose text or accessible name is `name`. */
export function buttonIn(root: ParentNode, name: string): HTMLButtonElement | undefined {
  return [...root.querySelectorAll("button")].find(
    (b) => b.textContent?.trim() === name || b.getAttribute("aria-label") === name,
  ) as HTMLButtonElement | undefined;
}

export function labelled<T extends HTMLElement = HTMLInputElement>(root: ParentNode, label: string): T | null {
  const byAria = root.querySelector<T>(`[aria-label="${label}"]`);
  if (byAria) return byAria;
  const l = [...root.querySelectorAll("label")].find((x) => x.textContent?.trim() === label);
  const id = l?.getAttribute("for");
  return id ? (root.querySelector<T>(`[id="${id}"]`) ?? null) : null;
}

/** Types a whole value into an input or text area, as React's onChange sees it. */
export function typeInto(el: HTMLInputElement | HTMLTextAreaElement, value: string) {
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  act(() => {
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

export function pressKey(el: Element, key: string, init: KeyboardEventInit = {}) {
  act(() => {
    el.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...init }));
  });
}

/** Lets pending promises and React's updates run. */
export async function settle() {
  await act(async () => {
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  });
}
