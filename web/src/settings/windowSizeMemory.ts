// The main window's size memory: the size the user last gave the window, restored within the
// screen when the workspace opens, and stored again a moment after each resize.
import { useEffect } from "react";
import { listenGuarded, type UnlistenFn } from "../events/socket";
import { currentLabel } from "../bridge/session";
import {
  windowCurrentMonitor,
  windowInnerSize,
  windowIsMaximized,
  windowIsMinimized,
  windowScaleFactor,
  windowSetSize,
  type MonitorInfo,
} from "../commands/plugins/window";

export const WINDOW_SIZE_KEY = "corvale-window-size";
export const DEFAULT_WINDOW_SIZE = { width: 1120, height: 780 };
export const MIN_WINDOW_SIZE = { width: 720, height: 560 };
export const RESIZE_SETTLE_MS = 400;

export interface LogicalSize {
  width: number;
  height: number;
}

export function readStoredSize(storage: Pick<Storage, "getItem">): Partial<LogicalSize> | null {
  try {
    const raw = storage.getItem(WINDOW_SIZE_KEY);
    if (raw === null) return null;
    const value = JSON.parse(raw) as unknown;
    return typeof value === "object" && value !== null ? (value as Partial<LogicalSize>) : null;
  } catch {
    return null;
  }
}

/** The largest logical size the monitor allows: its size less room for the desktop's bars. */
export function largestSize(monitor: Pick<MonitorInfo, "size" | "scale_factor"> | null): LogicalSize {
  if (!monitor) return { width: 1440, height: 900 };
  const scale = monitor.scale_factor > 0 ? monitor.scale_factor : 1;
  return { width: monitor.size.width / scale - 40, height: monitor.size.height / scale - 80 };
}

/** The size to open at; the lower bounds win over the monitor bound. */
export function restoredSize(stored: Partial<LogicalSize> | null, largest: LogicalSize): LogicalSize {
  const pick = (v: unknown, fallback: number) => (typeof v === "number" && Number.isFinite(v) && v !== 0 ? v : fallback);
  const width = Math.max(MIN_WINDOW_SIZE.width, Math.min(pick(stored?.width, DEFAULT_WINDOW_SIZE.width), largest.width));
  const height = Math.max(MIN_WINDOW_SIZE.height, Math.min(pick(stored?.height, DEFAULT_WINDOW_SIZE.height), largest.height));
  return { width, height };
}

/** Whether a logical inner size is worth keeping. */
export const worthKeeping = (size: LogicalSize) => size.width >= MIN_WINDOW_SIZE.width && size.height >= MIN_WINDOW_SIZE.height;

/** Runs the memory for the current window while the calling component is mounted. */
export function useMainWindowSizeMemory(): void {
  useEffect(() => {
    const label = currentLabel();
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let unlisten: UnlistenFn | null = null;
    const stop = () => {
      stopped = true;
      if (timer) clearTimeout(timer);
      timer = null;
      unlisten?.();
      unlisten = null;
    };
    const keep = async () => {
      try {
        if ((await windowIsMaximized(label)) || (await windowIsMinimized(label))) return;
        const [inner, scale] = await Promise.all([windowInnerSize(label), windowScaleFactor(label)]);
        const s = scale > 0 ? scale : 1;
        const size = { width: Math.round(inner.width / s), height: Math.round(inner.height / s) };
        if (!stopped && worthKeeping(size)) localStorage.setItem(WINDOW_SIZE_KEY, JSON.stringify(size));
      } catch {
        stop();
      }
    };
    const run = async () => {
      try {
        const monitor = await windowCurrentMonitor(label);
        const size = restoredSize(readStoredSize(localStorage), largestSize(monitor));
        if (stopped) return;
        await windowSetSize({ label, ...size });
      } catch {
        stop();
        return;
      }
      if (stopped) return;
      listenGuarded(
        "window-resized",
        () => {
          if (timer) clearTimeout(timer);
          timer = setTimeout(() => {
            timer = null;
            void keep();
          }, RESIZE_SETTLE_MS);
        },
        () => stopped,
        (fn) => (unlisten = fn),
        { target: label },
      );
    };
    void run();
    return stop;
  }, []);
}
