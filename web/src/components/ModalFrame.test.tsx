// @vitest-environment happy-dom
import { act, useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { mountPerTest } from "../testing/mount";
import { ModalFrame } from "./ModalFrame";

const page = mountPerTest();

function press(key: string, options: KeyboardEventInit = {}, target: Element = document.activeElement ?? document.body) {
  const e = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...options });
  act(() => void target.dispatchEvent(e));
  return e;
}

const active = () => (document.activeElement as HTMLElement | null)?.dataset.name ?? document.activeElement?.getAttribute("role");

function Dialog({ onClose }: { onClose: () => void }) {
  return (
    <ModalFrame label="Set up Corvale" onClose={onClose}>
      <button data-name="first">First</button>
      <select data-name="select">
        <option>a</option>
      </select>
      <button data-name="last">Last</button>
      {/* After the last one that counts: none of these may take the focus. */}
      <button data-name="disabled" disabled>
        Off
      </button>
      <a data-name="no-address">plain</a>
      <div aria-hidden="true">
        <button data-name="hidden-away">Hidden</button>
      </div>
      <button data-name="not-shown" style={{ display: "none" }}>
        Gone
      </button>
    </ModalFrame>
  );
}

function Page({ onClose }: { onClose: () => void }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button data-name="opener" onClick={() => setOpen(true)}>
        Open
      </button>
      {open && (
        <Dialog
          onClose={() => {
            onClose();
            setOpen(false);
          }}
        />
      )}
    </>
  );
}

describe("ModalFrame", () => {
  it("takes the focus, keeps Tab inside and gives the focus back when it closes", () => {
    const onClose = vi.fn();
    act(() => page.root.render(<Page onClose={onClose} />));
    const opener = page.host.querySelector<HTMLButtonElement>("[data-name=opener]")!;
    opener.focus();
    act(() => opener.click());
    const frame = page.host.querySelector(".workspace-modal")!;
    expect([frame.getAttribute("role"), frame.getAttribute("aria-modal"), frame.getAttribute("aria-label")]).toEqual([
      "dialog",
      "true",
      "Set up Corvale",
    ]);
    expect(document.activeElement).toBe(frame);

    // From the frame itself Tab goes to the first, Shift+Tab to the last.
    expect(press("Tab").defaultPrevented).toBe(true);
    expect(active()).toBe("first");
    expect(press("Tab", { shiftKey: true }).defaultPrevented).toBe(true);
    expect(active()).toBe("last");
    expect(press("Tab").defaultPrevented).toBe(true);
    expect(active()).toBe("first");
    // Between the ends the browser moves the focus itself.
    expect(press("Tab").defaultPrevented).toBe(false);

    press("Escape");
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(page.host.querySelector(".workspace-modal")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("leaves Escape to a select and to a handled or composing key press, and calls the latest onClose", () => {
    const first = vi.fn();
    const latest = vi.fn();
    act(() => page.root.render(<Dialog onClose={first} />));
    act(() => page.root.render(<Dialog onClose={latest} />));
    press("Escape", {}, page.host.querySelector("select")!);
    press("Escape", { isComposing: true });
    const handled = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
    handled.preventDefault();
    act(() => void document.body.dispatchEvent(handled));
    expect(first).not.toHaveBeenCalled();
    expect(latest).not.toHaveBeenCalled();
    press("Escape");
    expect(first).not.toHaveBeenCalled();
    expect(latest).toHaveBeenCalledTimes(1);
  });

  it("gives the focus back to the opener even when a child takes it as it mounts", () => {
    function Opener() {
      const [open, setOpen] = useState(false);
      return (
        <>
          <button data-name="opener" onClick={() => setOpen(true)}>
            Open
          </button>
          {open && (
            <ModalFrame label="Unlock local notes" onClose={() => setOpen(false)}>
              <input data-name="password" autoFocus />
            </ModalFrame>
          )}
        </>
      );
    }
    act(() => page.root.render(<Opener />));
    const opener = page.host.querySelector<HTMLButtonElement>("[data-name=opener]")!;
    opener.focus();
    act(() => opener.click());
    press("Escape");
    expect(page.host.querySelector(".workspace-modal")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("draws the newest of two dialogs on top, gives it the keys and hands back to the first", () => {
    const closeFirst = vi.fn();
    const closeSecond = vi.fn();
    // The second opens while the first is shown, earlier in the page than the first.
    function Two({ second }: { second: boolean }) {
      return (
        <>
          {second && (
            <ModalFrame label="Set up Corvale" onClose={closeSecond}>
              <button data-name="second">Second</button>
            </ModalFrame>
          )}
          <ModalFrame label="Unlock local notes" onClose={closeFirst}>
            <button data-name="first">First</button>
          </ModalFrame>
        </>
      );
    }
    act(() => page.root.render(<Two second={false} />));
    act(() => page.host.querySelector<HTMLButtonElement>("[data-name=first]")!.focus());
    act(() => page.root.render(<Two second />));
    const layer = (name: string) =>
      Number(page.host.querySelector<HTMLElement>(`[aria-label='${name}']`)!.parentElement!.style.zIndex);
    expect(layer("Set up Corvale")).toBeGreaterThan(layer("Unlock local notes"));
    expect(document.activeElement?.getAttribute("aria-label")).toBe("Set up Corvale");
    press("Tab");
    expect(active()).toBe("second");
    press("Escape");
    expect(closeSecond).toHaveBeenCalledTimes(1);
    expect(closeFirst).not.toHaveBeenCalled();
    act(() => page.root.render(<Two second={false} />));
    expect(active()).toBe("first");
    press("Escape");
    expect(closeFirst).toHaveBeenCalledTimes(1);
  });

  it("swallows Tab when nothing inside can take the focus", () => {
    act(() =>
      page.root.render(
        <ModalFrame label="Empty" onClose={() => undefined}>
          <p>Nothing to press</p>
        </ModalFrame>,
      ),
    );
    expect(press("Tab").defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(page.host.querySelector(".workspace-modal"));
  });
});
