// The part of the Home recording that lives as long as the shell: the companion sync, the recording
// dock at the foot of every section, the workspace's recording events for the signed-in user, the
// companion readiness report, and when the walkthrough opens and closes.
import { useEffect, useRef } from "react";
import { EmrOverlayRequests } from "../emr/homeParts";
import type { RecordingShellControls, WorkspaceControls } from "../lib/workspace";
import { listenGuarded, type UnlistenFn } from "../events/socket";
import { setCompanionReady } from "../commands/overlay";
import { Button } from "../components/Button";
import { CloseIcon, MicrophoneIcon } from "../components/icons";
import { ModalFrame } from "../components/ModalFrame";
import { parseOperationEvent } from "../lib/operation";
import { useCompanionStore, useCompanionSync } from "../stores/companionStore";
import { isPermissionSatisfied, useReadinessStore } from "../stores/readinessStore";
import { useSettingsStore } from "../stores/settingsStore";
import { resetWorkspaceRecording, useWorkspaceRecordingStore } from "../stores/workspaceRecordingStore";
import { useEmrNotes } from "./emrNotes";
import { finishWorkspaceRecording, useHomeStore, useRecordingBusy } from "./homeRecording";
import { callAudioLabel, dockMicrophone, dockStatus, recordingStates } from "./recordingState";
import { SetupWalkthrough, walkthroughKey } from "./SetupWalkthrough";

export const QUIT_WITH_VISIT_MESSAGE = "Your visit is still open. Finish it or discard it from the Overlay menu before quitting.";

export function RecordingDock() {
  const snapshot = useCompanionStore((s) => s.snapshot);
  const pending = useCompanionStore((s) => s.pending);
  const starting = useHomeStore((s) => s.starting);
  const readinessPreparing = useReadinessStore((s) => s.preparing);
  const progress = useReadinessStore((s) => s.progress);
  const modelReady = useReadinessStore((s) => s.modelReady);
  const callAudioSupported = useReadinessStore((s) => s.callAudioSupported);
  const selectedMicrophone = useSettingsStore((s) => s.settings?.selected_microphone);
  const aiScribe = useSettingsStore((s) => s.settings?.ai_scribe_enabled ?? true);
  const systemAudioEnabled = useSettingsStore((s) => s.settings?.system_audio_enabled === true);
  const privacy = useSettingsStore((s) => s.settings?.privacy_mode_enabled === true);

  const s = recordingStates(snapshot, starting);
  const status = dockStatus(s, snapshot?.elapsed ?? 0, {
    preparing: readinessPreparing,
    progress,
    modelReady,
    modelNeeded: aiScribe || privacy,
    callAudioSupported,
  });
  const callAudio = callAudioLabel(s, { aiScribe, systemAudioEnabled, capturing: snapshot?.systemAudio === true, callAudioSupported });
  return (
    <footer className="recording-dock" aria-label="Recording dock">
      <span className={`recording-dock__dot${s.recording && !s.paused ? " is-recording" : ""}`} aria-hidden="true" />
      <span className="recording-dock__status" role="status" aria-live="polite">
        {status}
      </span>
      <span className="recording-dock__sources">
        <MicrophoneIcon size={14} />
        <span className="recording-dock__microphone">{dockMicrophone(s, snapshot?.activeMicrophone, selectedMicrophone)}</span>
        {callAudio && <span className="recording-dock__call-audio">{callAudio}</span>}
      </span>
      <Button
        size="sm"
        variant="secondary"
        className="recording-dock__finish"
        disabled={!s.recording || pending || s.preparing}
        onClick={() => void finishWorkspaceRecording()}
      >
        Finish
      </Button>
    </footer>
  );
}

/** The workspace's recording events, registered again for each signed-in user. */
function useWorkspaceEvents(shell: WorkspaceControls) {
  const { uid } = shell;
  const shellRef = useRef(shell);
  shellRef.current = shell;
  const shownSetupMessage = useRef<string | null>(null);
  useEffect(() => {
    let stopped = false;
    const unlisteners: UnlistenFn[] = [];
    const keep = (fn: UnlistenFn) => unlisteners.push(fn);
    const isStopped = () => stopped;
    listenGuarded<unknown>(
      "workspace-recording-error",
      (e) => {
        const parsed = parseOperationEvent<{ message?: unknown }>(e.payload);
        if (!parsed?.context || parsed.context.userId !== uid) return;
        if (parsed.context.operationId !== useCompanionStore.getState().snapshot?.operationId) return;
        const message = typeof parsed.data?.message === "string" ? parsed.data.message : null;
        useWorkspaceRecordingStore.setState({ phase: "error", error: message });
      },
      isStopped,
      keep,
    );
    listenGuarded(
      "operation-cancelled",
      () => {
        resetWorkspaceRecording();
        useWorkspaceRecordingStore.setState({ owner: uid });
      },
      isStopped,
      keep,
    );
    listenGuarded("active-visit-before-quit", () => shellRef.current.setPageMessage(QUIT_WITH_VISIT_MESSAGE), isStopped, keep);
    listenGuarded<{ message?: unknown; permissions?: unknown }>(
      "recording-setup-needed",
      (e) => {
        const message = typeof e.payload?.message === "string" ? e.payload.message : null;
        shownSetupMessage.current = message;
        shellRef.current.setPageMessage(message);
        if (e.payload?.permissions === true) shellRef.current.openSetup();
      },
      isStopped,
      keep,
    );
    return () => {
      stopped = true;
      for (const fn of unlisteners.splice(0)) fn();
    };
  }, [uid]);

  // A setup message stays only while it is still what stands in the way: a recording that
  // started, another mode or a prepared model takes it back.
  const setupMessage = useCompanionStore((s) => s.snapshot?.setupMessage ?? null);
  const operationId = useCompanionStore((s) => s.snapshot?.operationId ?? null);
  useEffect(() => {
    const shown = shownSetupMessage.current;
    if (shown === null || (operationId === null && setupMessage === shown)) return;
    shownSetupMessage.current = null;
    shellRef.current.clearPageMessage?.(shown);
  }, [setupMessage, operationId]);

  // A new operation starts with no transcript and no error of the last one.
  const previousOperation = useRef(operationId);
  useEffect(() => {
    const before = previousOperation.current;
    previousOperation.current = operationId;
    if (operationId !== null && operationId !== before) useWorkspaceRecordingStore.setState({ transcript: "", error: null });
  }, [operationId]);
}

/** Opens the walkthrough once per user and machine, and closes it when a visit begins. */
function useWalkthroughOpening(uid: string, setupOpen: boolean) {
  const busy = useRecordingBusy();
  const checked = useReadinessStore((s) => s.checked);
  const permitted = useReadinessStore((s) => isPermissionSatisfied(s.microphone) && isPermissionSatisfied(s.accessibility));
  useEffect(() => {
    if (busy) {
      if (useHomeStore.getState().walkthroughOpen) useHomeStore.setState({ walkthroughOpen: false });
      return;
    }
    if (!checked || !permitted || setupOpen || uid === "") return;
    if (localStorage.getItem(walkthroughKey(uid)) === null) useHomeStore.setState({ walkthroughOpen: true });
  }, [busy, checked, permitted, setupOpen, uid]);
}

// One report at a time: the walkthrough opens right after the first report, and two requests in
// flight may reach the back end in either order, leaving it ready while the walkthrough rehearses.
let lastReadyReport: Promise<void> = Promise.resolve();

function reportCompanionReady(ready: boolean, rehearsing: boolean): void {
  lastReadyReport = lastReadyReport.then(() => setCompanionReady({ ready, rehearsing })).then(
    () => undefined,
    () => undefined,
  );
}

/** Tells the back end whether the overlay may record (not while the walkthrough rehearses). */
function useCompanionReadiness(uid: string, walkthroughShown: boolean) {
  useEffect(() => {
    if (uid === "") return;
    reportCompanionReady(!walkthroughShown, walkthroughShown);
  }, [uid, walkthroughShown]);
  useEffect(() => () => reportCompanionReady(false, false), []);
}

export function WorkspaceRecording({ shell, recording }: { shell: WorkspaceControls; recording: RecordingShellControls }) {
  useCompanionSync();
  useWorkspaceEvents(shell);
  useWalkthroughOpening(shell.uid, recording.setupOpen);
  const walkthroughOpen = useHomeStore((s) => s.walkthroughOpen);
  const shown = walkthroughOpen && !recording.setupOpen;
  useCompanionReadiness(shell.uid, shown);
  const emrNotes = useEmrNotes(recording.openNote);

  useEffect(() => {
    useHomeStore.setState({ shellRecording: recording });
  }, [recording]);
  useEffect(() => () => useHomeStore.setState({ shellRecording: null, walkthroughOpen: false, starting: false }), []);

  const closeWalkthrough = () => {
    if (shell.uid !== "") localStorage.setItem(walkthroughKey(shell.uid), "done");
    useHomeStore.setState({ walkthroughOpen: false });
  };
  return (
    <>
      <RecordingDock />
      <EmrOverlayRequests shell={shell} {...emrNotes} />
      {shown && (
        <ModalFrame label="Corvale walkthrough" onClose={closeWalkthrough}>
          <button
            type="button"
            className="icon-button walkthrough__close"
            aria-label="Close walkthrough"
            title="Close walkthrough"
            onClick={closeWalkthrough}
          >
            <CloseIcon size={16} />
          </button>
          <SetupWalkthrough onDone={closeWalkthrough} />
        </ModalFrame>
      )}
    </>
  );
}
