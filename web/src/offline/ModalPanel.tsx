// A modal panel over a dimmed window: the offline-password dialogs' frame.
import "./offline.css";
import type { ReactNode } from "react";
import { CloseIcon } from "../components/icons";

export interface ModalPanelProps {
  title: string;
  icon?: ReactNode;
  /** Shows a close control that runs it. */
  onClose?: () => void;
  /** Inside a frame of its own (the shell's dialog): only the panel. */
  bare?: boolean;
  children: ReactNode;
}

export function ModalPanel({ title, icon, onClose, bare, children }: ModalPanelProps) {
  // Framed by a caller, the caller's frame is the dialog; the panel is a region inside it.
  const panel = (
    <div className={`offline-panel${bare ? " offline-panel--bare" : ""}`} role={bare ? "region" : "dialog"}
      aria-modal={bare ? undefined : true} aria-label={title}>
      <header className="offline-panel__header">
        {icon}
        <h2>{title}</h2>
        {onClose && (
          <button type="button" className="offline-panel__close" aria-label="Close" onClick={onClose}>
            <CloseIcon />
          </button>
        )}
      </header>
      {children}
    </div>
  );
  return bare ? panel : <div className="offline-backdrop">{panel}</div>;
}
