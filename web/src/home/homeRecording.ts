// Starting and finishing a visit from Home, and the little state the Home parts share across the
// shell: the view's own starting mark, whether the walkthrough is asked for, and the shell's
// controls the top bar's button needs (published by the always-mounted workspace part).
import { create } from "zustand";
import type { RecordingShellControls, WorkspaceControls } from "../lib/workspace";
import { errorText } from "../lib/errorText";
import { withTimeout } from "../lib/withTimeout";
import { isVisitActive, runCompanionCommand, useCompanionStore } from "../stores/companionStore";
import { isPermissionSatisfied, useReadinessStore } from "../stores/readinessStore";
import { useSettingsStore } from "../stores/settingsStore";
import { useWorkspaceRecordingStore } from "../stores/workspaceRecordingStore";

export const READINESS_MS = 15000;
export const READINESS_TIMEOUT_MESSAGE = "Recording setup is taking too long. Please try again.";
export const GETTING_READY_MESSAGE = "Getting recording ready. You can browse your notes while this finishes.";
export const WALKTHROUGH_BUSY_MESSAGE = "Finish your current visit before starting the walkthrough.";

export interface HomeState {
  starting: boolean;
  walkthroughOpen: boolean;
  /** The shell's part of the controls, while a shell is mounted. */
  shellRecording: RecordingShellControls | null;
}

export const useHomeStore = create<HomeState>()(() => ({ starting: false, walkthroughOpen: false, shellRecording: null }));

export function resetHomeForTests(): void {
  useHomeStore.setState({ starting: false, walkthroughOpen: false, shellRecording: null });
}

/** Busy: a start from here is running, or the companion shows a visit. */
export function useRecordingBusy(): boolean {
  const starting = useHomeStore((s) => s.starting);
  const active = useCompanionStore((s) => isVisitActive(s.snapshot));
  return starting || active;
}

export async function startWorkspaceRecording(shell: WorkspaceControls, recording: RecordingShellControls | null): Promise<void> {
  const home = useHomeStore;
  const companion = useCompanionStore.getState();
  if (home.getState().starting || isVisitActive(companion.snapshot) || companion.pending) return;
  if (recording && !recording.confirmLeave()) return;
  home.setState({ starting: true });
  shell.setPageMessage(null);
  const store = useWorkspaceRecordingStore;
  try {
    await withTimeout(useReadinessStore.getState().refresh(), READINESS_MS, READINESS_TIMEOUT_MESSAGE);
    const readiness = useReadinessStore.getState();
    if (!isPermissionSatisfied(readiness.microphone)) {
      shell.openSetup();
      return;
    }
    // Dictation mode with a signed-in account records through the cloud, which needs no local model.
    const settings = useSettingsStore.getState().settings;
    const cloudRoad = settings?.ai_scribe_enabled === false && settings?.privacy_mode_enabled !== true;
    if (!readiness.modelReady && !cloudRoad) {
      // The message lasts as long as the preparation: its end shows the outcome (the readiness
      // banner with its next steps, or a model ready for the next start).
      const preparing = readiness.prepare();
      shell.setPageMessage(GETTING_READY_MESSAGE);
      void preparing.finally(() => shell.clearPageMessage(GETTING_READY_MESSAGE));
      return;
    }
    store.setState({ owner: shell.uid, phase: "starting", transcript: "", error: null });
    recording?.showHome();
    const started = await runCompanionCommand("start_workspace_recording");
    store.setState({ phase: started ? "recording" : "error" });
  } catch (failure) {
    store.setState({ phase: "error", error: failure instanceof Error ? failure.message : errorText(failure) });
  } finally {
    home.setState({ starting: false });
  }
}

export async function finishWorkspaceRecording(): Promise<void> {
  const finished = await runCompanionCommand("finish_recording");
  if (finished && useWorkspaceRecordingStore.getState().phase === "recording") {
    useWorkspaceRecordingStore.setState({ phase: "processing" });
  }
}

/** The Help page's "Try the walkthrough": refused with a page message during a visit. */
export function requestWalkthrough(shell: WorkspaceControls, busy: boolean): void {
  if (busy) {
    shell.setPageMessage(WALKTHROUGH_BUSY_MESSAGE);
    return;
  }
  useHomeStore.setState({ walkthroughOpen: true });
}
