// Plugs the Home recording into the workspace shell: the Home section and the top bar's "New
// recording", the dock, events and walkthrough that live as long as the shell, the Help page, and
// the companion's message and busy flag for the shell's banner and settings.
import { connectMainWindow } from "../app/seams";
import { displayError } from "../lib/accessibility";
import { dismissCompanionMessage } from "../commands/overlay";
import { refreshCompanionSnapshot, useCompanionStore } from "../stores/companionStore";
import { HelpSection } from "./HelpPage";
import { useRecordingBusy } from "./homeRecording";
import { HomeView, NewRecordingButton } from "./HomeView";
import { WorkspaceRecording } from "./WorkspaceRecording";

/** The companion's failure, else its snapshot's capture or output error. */
function useCompanionMessage(): string | null {
  const message = useCompanionStore((s) => s.error || s.snapshot?.captureError || s.snapshot?.outputError || null);
  return message && displayError(message);
}

connectMainWindow({
  HomeSection: HomeView,
  NewRecordingButton,
  HelpSection,
  WorkspaceRecording,
  companion: {
    useMessage: useCompanionMessage,
    useRecordingBusy,
    clearError: () => useCompanionStore.setState({ error: null }),
    // The back end's own messages (capture and output errors) go too, for every window.
    dismiss: () => {
      useCompanionStore.setState((s) => ({
        error: null,
        snapshot: s.snapshot && { ...s.snapshot, captureError: null, outputError: null },
      }));
      void dismissCompanionMessage()
        .then(() => refreshCompanionSnapshot())
        .catch(() => undefined);
    },
  },
});
