// Whether the dictation shortcut is registered with the desktop: read once per page and followed
// through the back end's "shortcut-status" event. The Settings row, Home, the overlay and the
// guides show a shortcut only when it works, and say so when the desktop refused it.
import { useEffect } from "react";
import { create } from "zustand";
import { listen, type UnlistenFn } from "../events/socket";
import { getShortcutStatus, type ShortcutStatus } from "../commands/shortcuts";
import { shortcutLabel } from "../lib/platformWords";

export const TRANSCRIBE_BINDING = "transcribe";

interface ShortcutStatusState {
  /** Null until the first answer. */
  statuses: ShortcutStatus[] | null;
  /** "Choose another shortcut" was pressed: the shortcut row scrolls into view and takes the focus. */
  revealRequested: boolean;
}

export const useShortcutStatusStore = create<ShortcutStatusState>()(() => ({ statuses: null, revealRequested: false }));

/** Asks the shortcut row, once it shows, to come into view with the focus on its button. */
export function requestShortcutReveal(): void {
  useShortcutStatusStore.setState({ revealRequested: true });
}

let following: Promise<void> | null = null;
let unlisten: UnlistenFn | null = null;

function offer(statuses: unknown) {
  if (Array.isArray(statuses)) useShortcutStatusStore.setState({ statuses: statuses as ShortcutStatus[] });
}

/** Starts following the status (once per page); failures leave it unknown. */
export function followShortcutStatus(): Promise<void> {
  if (!following) {
    following = (async () => {
      // Subscribed first, read at once: a change in between comes as the event.
      void listen<ShortcutStatus[]>("shortcut-status", (e) => offer(e.payload)).then(
        (fn) => (unlisten = fn),
        () => undefined,
      );
      offer(await getShortcutStatus().catch(() => null));
    })();
  }
  return following;
}

export function useShortcutStatus(id: string = TRANSCRIBE_BINDING): ShortcutStatus | null {
  useEffect(() => {
    void followShortcutStatus();
  }, []);
  return useShortcutStatusStore((s) => s.statuses?.find((st) => st.id === id) ?? null);
}

/** The binding text that works now, or null when the desktop does not deliver it (or not known yet: the stored text). */
export function workingBinding(status: ShortcutStatus | null, stored: string | null | undefined): string | null {
  if (status) return status.registered ? status.binding : null;
  return stored || null;
}

/** The sentence that tells the clinician the shortcut does not work, or null when it does. */
export function shortcutProblem(status: ShortcutStatus | null, platform?: string): string | null {
  if (!status || status.registered || !status.reason) return null;
  const reason = status.reason.replace(/[.\s]+$/, "");
  return `Your shortcut ${shortcutLabel(status.binding, platform)} doesn’t work: ${reason}. Choose another shortcut.`;
}

/** For tests: a fresh page. */
export function resetShortcutStatusForTests(): void {
  unlisten?.();
  unlisten = null;
  following = null;
  useShortcutStatusStore.setState({ statuses: null, revealRequested: false });
}
