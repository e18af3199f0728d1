// A fresh element in the document and a React root on it for every test of a file, unmounted
// (inside act) and removed after the test. Call once at the top of a test file.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach } from "vitest";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface MountedPage {
  readonly host: HTMLElement;
  readonly root: Root;
  /** The page's whole text. */
  text(): string;
}

export function mountPerTest(): MountedPage {
  let host: HTMLElement | undefined;
  let root: Root | undefined;
  beforeEach(() => {
    host = document.createElement("div");
    document.body.appendChild(host);
    root = createRoot(host);
  });
  afterEach(() => {
    act(() => root?.unmount());
    host?.remove();
    host = undefined;
    root = undefined;
  });
  return {
    get host() {
      if (!host) throw new Error("mountPerTest: no test is running");
      return host;
    },
    get root() {
      if (!root) throw new Error("mountPerTest: no test is running");
      return root;
    },
    text: () => host?.textContent ?? "",
  };
}
