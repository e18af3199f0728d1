// The frame of every dialog of the main window: it takes the focus while it is shown and gives it
// back afterwards, closes on Escape, and keeps Tab and Shift+Tab inside itself. Dialogs stack: the
// newest is drawn on top, whatever its place in the page, and only it answers the keys.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { ViewBoundary } from "./ViewBoundary";

const FOCUSABLE =
  "button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), a[href], summary, [tabindex='0']";

/** Escape in these belongs to the control (it closes its own list). */
const OWNS_ESCAPE = "select, [role='listbox'], [role='combobox']";

/** The elements Tab may reach inside `frame`, in document order. */
export function focusableIn(frame: HTMLElement): HTMLElement[] {
  return [...frame.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) =>
      // A disabled field set disables its controls without their own attribute.
      !el.matches(":disabled") &&
      !el.closest("[hidden], [aria-hidden='true']") &&
      (typeof el.checkVisibility !== "function" || el.checkVisibility({ visibilityProperty: true })),
  );
}

/** The open frames in the order they opened; the last one is on top. */
const openFrames: number[] = [];
let framesOpened = 0;
const BASE_LAYER = 500;

export function ModalFrame({ label, onClose, children }: { label: string; onClose: () => void; children: ReactNode }) {
  const frameRef = useRef<HTMLDivElement>(null);
  const [order] = useState(() => ++framesOpened);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  // Read while rendering, before the children mount: one that takes the focus as it mounts
  // (autoFocus, an effect) must not be mistaken for the opener.
  const [previous] = useState(() => (document.activeElement instanceof HTMLElement ? document.activeElement : null));

  useEffect(() => {
    const frame = frameRef.current!;
    openFrames.push(order);
    frame.focus();

    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.isComposing || openFrames.at(-1) !== order) return;
      if (e.key === "Escape") {
        if (e.target instanceof Element && e.target.closest(OWNS_ESCAPE)) return;
        e.preventDefault();
        onCloseRef.current();
        return;
      }
      if (e.key !== "Tab") return;
      const items = focusableIn(frame);
      if (items.length === 0) {
        e.preventDefault();
        return;
      }
      const active = document.activeElement;
      // Focus that left the frame (or sits on it) comes back at the edge Tab moves towards.
      const outside = !(active instanceof Node) || active === frame || !frame.contains(active);
      const first = items[0];
      const last = items[items.length - 1];
      if (e.shiftKey && (outside || active === first)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (outside || active === last)) {
        e.preventDefault();
        first.focus();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      openFrames.splice(openFrames.indexOf(order), 1);
      if (previous?.isConnected) previous.focus();
    };
  }, [previous, order]);

  return (
    <div className="workspace-modal__backdrop" style={{ zIndex: BASE_LAYER + order }}>
      <div ref={frameRef} className="workspace-modal" role="dialog" aria-modal="true" aria-label={label} tabIndex={-1}>
        <ViewBoundary name={label}>{children}</ViewBoundary>
      </div>
    </div>
  );
}
