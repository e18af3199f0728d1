// The frame of every dialog of the main window: it takes the focus while it is shown and gives it
// back afterwards, closes on Escape, and keeps Tab and Shift+Tab inside itself.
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

export function ModalFrame({ label, onClose, children }: { label: string; onClose: () => void; children: ReactNode }) {
  const frameRef = useRef<HTMLDivElement>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  // Read while rendering, before the children mount: one that takes the focus as it mounts
  // (autoFocus, an effect) must not be mistaken for the opener.
  const [previous] = useState(() => (document.activeElement instanceof HTMLElement ? document.activeElement : null));

  useEffect(() => {
    const frame = frameRef.current!;
    frame.focus();

    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.isComposing) return;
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
      if (previous?.isConnected) previous.focus();
    };
  }, [previous]);

  return (
    <div className="workspace-modal__backdrop">
      <div ref={frameRef} className="workspace-modal" role="dialog" aria-modal="true" aria-label={label} tabIndex={-1}>
        <ViewBoundary name={label}>{children}</ViewBoundary>
      </div>
    </div>
  );
}
