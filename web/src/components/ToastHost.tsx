// Where the main window's toasts appear: bottom right, newest last, dark.
import { dismissToast, useToastStore } from "../stores/toastStore";

export function ToastHost() {
  const toasts = useToastStore((s) => s.toasts);
  return (
    <div className="toast-host" data-theme="dark" aria-live="polite">
      {toasts.map((t) => (
        <div key={t.id} className={`toast toast--${t.kind}`} role={t.kind === "error" ? "alert" : "status"}>
          <span className="toast__icon" aria-hidden="true">
            {t.kind === "success" ? "✓" : t.kind === "error" ? "!" : <span className="spinner" />}
          </span>
          <div className="toast__body">
            <div className="toast__title">{t.title}</div>
            {t.description && <div className="toast__description">{t.description}</div>}
          </div>
          <button type="button" className="toast__close" aria-label="Dismiss" onClick={() => dismissToast(t.id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
