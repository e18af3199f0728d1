// Plugs the recording road into the main window: the two event hooks the root mounts, and the
// resets a sign-in, a sign-out or a privacy switch runs.
import { connectMainWindow } from "../app/seams";
import { useChartContextStore } from "../stores/chartContextStore";
import { RecordingEventProcessor } from "./recordingEventProcessor";
import { streamingPasteQueue } from "./streamingPasteQueue";
import { useStreamingEventHandlers } from "./useStreamingEventHandlers";
import { useTranscriptEventHandlers } from "./useTranscriptEventHandlers";

connectMainWindow({
  useTranscriptEventHandlers,
  useStreamingEventHandlers,
  recordingEvents: {
    cancelGeneration: () => RecordingEventProcessor.getInstance().cancelGeneration(),
    clearActiveStreamingSessions: () => RecordingEventProcessor.getInstance().clearActiveStreamingSessions(),
  },
  streamingPasteQueue: { clearQueue: () => void streamingPasteQueue.clearQueue() },
  chartContext: { clear: () => useChartContextStore.getState().clear() },
});
