// The one number the level meters draw: the loudest of the back end's latest level readings for
// this recording (or walkthrough preview), falling back to 0 shortly after the readings stop so a
// meter never freezes on a stale value.
import { useEffect, useState } from "react";
import { listenGuarded, type UnlistenFn } from "../events/socket";

export const LEVEL_FALL_MS = 300;

interface MicLevelPayload {
  operationId?: unknown;
  previewId?: unknown;
  levels?: unknown;
}

/** The largest finite value, clamped to 0..1; 0 when there is none. */
export function peakLevel(levels: readonly unknown[] | null | undefined): number {
  let peak = -Infinity;
  if (Array.isArray(levels)) for (const v of levels) if (typeof v === "number" && Number.isFinite(v) && v > peak) peak = v;
  if (peak === -Infinity) return 0;
  return Math.min(1, Math.max(0, peak));
}

/** The level shaped for the bars: quiet input stays flat, the rest rises quickly at first. */
export function waveLevel(level: number): number {
  if (!Number.isFinite(level) || level <= 0.015) return 0;
  return Math.pow(Math.min(1, (level - 0.015) / 0.985), 0.6);
}

/**
 * The meter's level while `active`: "mic-preview-level" events of `previewId` when one is given,
 * else "mic-level" events of the operation `key`.
 */
export function useAudioLevel(active: boolean, key: string | null | undefined, previewId?: string | null): number {
  const [state, setState] = useState<{ key: string | null | undefined; level: number }>({ key, level: 0 });
  useEffect(() => {
    setState({ key, level: 0 });
    if (!active) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let unlisten: UnlistenFn | null = null;
    const accept = (payload: MicLevelPayload | null | undefined) => {
      if (!payload) return;
      if (previewId ? payload.previewId !== previewId : payload.operationId !== key) return;
      if (timer) clearTimeout(timer);
      setState({ key, level: peakLevel(payload.levels as unknown[]) });
      timer = setTimeout(() => {
        timer = null;
        if (!stopped) setState({ key, level: 0 });
      }, LEVEL_FALL_MS);
    };
    listenGuarded<MicLevelPayload>(
      previewId ? "mic-preview-level" : "mic-level",
      (e) => accept(e.payload),
      () => stopped,
      (fn) => (unlisten = fn),
    );
    return () => {
      stopped = true;
      if (timer) clearTimeout(timer);
      unlisten?.();
    };
  }, [active, key, previewId]);
  return active && state.key === key ? state.level : 0;
}
