// The chart context that Smart Pull extracted from the clinician's record window. Cloud note
// generation includes it for the user who pulled it; a clear is announced to the overlay.
import { create } from "zustand";
import { notifyEmrContextStatus } from "../commands/emr";

export interface PulledChartContext {
  content: string;
  appName: string;
  /** Cleaned for display, else the application name. */
  windowTitle: string;
  /** Milliseconds since the epoch. */
  capturedAt: number;
  ownerUid: string;
}

export interface ChartContextState {
  attached: PulledChartContext | null;
  pulling: boolean;
  error: string | null;
  setAttached(context: PulledChartContext | null): void;
  setPulling(pulling: boolean): void;
  setError(error: string | null): void;
  clear(): void;
  /** The attached context when `uid` pulled it and it has text; else null. */
  chartContextFor(uid: string | null | undefined): PulledChartContext | null;
}

export const useChartContextStore = create<ChartContextState>()((set, get) => ({
  attached: null,
  pulling: false,
  error: null,
  setAttached: (attached) => set({ attached, error: null }),
  setPulling: (pulling) => set({ pulling }),
  setError: (error) => set({ error }),
  clear: () => {
    set({ attached: null, pulling: false, error: null });
    void notifyEmrContextStatus({ attached: false, label: null, pulling: false, error: null }).catch(() => undefined);
  },
  chartContextFor: (uid) => {
    const attached = get().attached;
    if (!uid || !attached || attached.ownerUid !== uid || attached.content.trim() === "") return null;
    return attached;
  },
}));
