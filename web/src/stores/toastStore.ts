// The main window's short notices: success, error and loading toasts, each with its duration. A
// toast raised with the id of one still shown replaces it (a loading toast turning into its result).
import { create } from "zustand";

export type ToastKind = "success" | "error" | "loading";

export interface Toast {
  id: string;
  kind: ToastKind;
  title: string;
  description?: string;
  /** Milliseconds on screen; loading toasts stay until replaced or dismissed. */
  duration: number;
}

export interface ToastOptions {
  id?: string;
  description?: string;
  duration?: number;
}

export const DEFAULT_TOAST_MS = 4000;

interface ToastState {
  toasts: Toast[];
}

export const useToastStore = create<ToastState>(() => ({ toasts: [] }));

const timers = new Map<string, ReturnType<typeof setTimeout>>();
let nextId = 1;

export function dismissToast(id: string): void {
  const timer = timers.get(id);
  if (timer) clearTimeout(timer);
  timers.delete(id);
  useToastStore.setState((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) }));
}

function raise(kind: ToastKind, title: string, options: ToastOptions = {}): string {
  const id = options.id ?? `toast-${nextId++}`;
  const duration = options.duration ?? (kind === "loading" ? Infinity : DEFAULT_TOAST_MS);
  const toast: Toast = { id, kind, title, description: options.description, duration };
  const old = timers.get(id);
  if (old) clearTimeout(old);
  timers.delete(id);
  useToastStore.setState((s) => {
    const at = s.toasts.findIndex((t) => t.id === id);
    if (at < 0) return { toasts: [...s.toasts, toast] };
    const toasts = [...s.toasts];
    toasts[at] = toast;
    return { toasts };
  });
  if (Number.isFinite(duration)) timers.set(id, setTimeout(() => dismissToast(id), duration));
  return id;
}

export const toast = {
  success: (title: string, options?: ToastOptions) => raise("success", title, options),
  error: (title: string, options?: ToastOptions) => raise("error", title, options),
  loading: (title: string, options?: ToastOptions) => raise("loading", title, options),
  dismiss: dismissToast,
};

/** For tests: no toast and no timer. */
export function resetToastsForTests(): void {
  for (const t of timers.values()) clearTimeout(t);
  timers.clear();
  useToastStore.setState({ toasts: [] });
}
