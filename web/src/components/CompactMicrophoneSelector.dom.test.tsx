// @vitest-environment happy-dom
import { act } from "react";
import { beforeEach, expect, it, vi } from "vitest";
const invoke = vi.fn();
vi.mock("../bridge/invoke", () => ({ invoke: (...a: unknown[]) => invoke(...a) }));

import { resetCompanionStoreForTests } from "../stores/companionStore";
import { snapshotOf } from "../testing/companion";
import { mountPerTest } from "../testing/mount";
import { CompactMicrophoneSelector } from "./CompactMicrophoneSelector";

const page = mountPerTest();
const flush = () => act(async () => void (await new Promise((r) => setTimeout(r, 0))));
const trigger = () => page.host.querySelector<HTMLButtonElement>(".mic-select__trigger")!;
const listbox = () => document.querySelector('[role="listbox"][aria-label="Microphone input"]');

beforeEach(() => {
  resetCompanionStoreForTests();
  invoke.mockReset();
  invoke.mockImplementation(async (cmd: string) => {
    if (cmd === "get_available_microphones")
      return [
        { index: "default", name: "Default", is_default: true },
        { index: "1", name: "Built-in", is_default: true },
        { index: "2", name: "USB Mic", is_default: false },
      ];
    if (cmd === "get_companion_snapshot") return snapshotOf({ revision: 2 });
    return null;
  });
});

it("opens a page-level list, closes on Escape with the focus back, and sends a choice through the runner", async () => {
  act(() => page.root.render(<CompactMicrophoneSelector snapshot={snapshotOf()} />));
  await flush();
  await act(async () => trigger().click());
  await flush();
  expect(listbox()).not.toBeNull();
  expect(page.host.contains(listbox())).toBe(false);
  expect(invoke.mock.calls.filter(([c]) => c === "get_available_microphones")).toHaveLength(2);

  const other = vi.fn();
  window.addEventListener("keydown", other);
  act(() => void document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
  window.removeEventListener("keydown", other);
  expect(other).not.toHaveBeenCalled();
  expect(listbox()).toBeNull();
  expect(document.activeElement).toBe(trigger());

  await act(async () => trigger().click());
  await flush();
  const usb = [...document.querySelectorAll('[role="option"]')].find((o) => o.textContent?.includes("USB Mic")) as HTMLElement;
  await act(async () => usb.click());
  await flush();
  expect(listbox()).toBeNull();
  expect(invoke.mock.calls.filter(([c]) => c === "set_selected_microphone").map(([, a]) => a)).toEqual([{ deviceName: "USB Mic" }]);
});

it("takes the focus into the list on opening, and the arrow keys move it between the options", async () => {
  act(() => page.root.render(<CompactMicrophoneSelector snapshot={snapshotOf()} />));
  await flush();
  await act(async () => trigger().click());
  await flush();
  const focused = () => (document.activeElement as HTMLElement | null)?.textContent;
  expect(focused()).toBe("✓System default · Built-in");
  const key = (k: string) =>
    act(() => void document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true })));
  key("ArrowDown");
  expect(focused()).toBe("Built-in");
  key("End");
  expect(focused()).toBe("USB Mic");
  key("ArrowDown");
  expect(focused()).toBe("USB Mic");
  key("Home");
  key("ArrowUp");
  expect(focused()).toBe("✓System default · Built-in");
  key("Escape");
  expect(listbox()).toBeNull();
  expect(document.activeElement).toBe(trigger());
});
