// The companion's failure as the workspace shell's banner shows it, and its "Dismiss message".
import { dismissCompanionMessage } from "../commands/overlay";
import { displayError } from "../lib/accessibility";
import { refreshCompanionSnapshot, useCompanionStore } from "../stores/companionStore";

/** The companion's failure, else its snapshot's capture or output error. */
export function useCompanionMessage(): string | null {
  const message = useCompanionStore((s) => s.error || s.snapshot?.captureError || s.snapshot?.outputError || null);
  return message && displayError(message);
}

export function clearCompanionError(): void {
  useCompanionStore.setState({ error: null });
}

/** The companion's failure and the back end's own messages (capture and output errors), for every window. */
export function dismissCompanionMessages(): void {
  useCompanionStore.setState((s) => ({
    error: null,
    snapshot: s.snapshot && { ...s.snapshot, captureError: null, outputError: null },
  }));
  void dismissCompanionMessage()
    .then(() => refreshCompanionSnapshot())
    .catch(() => undefined);
}
