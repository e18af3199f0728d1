// The main window's root: chooses the screen (force update, start-up, workspace, sign-in) and owns
// the start-up actions and window-wide reactions that belong to no single view.
import { useEffect, useState } from "react";
import { ToastHost } from "./components/ToastHost";
import { RecordingEventProcessor } from "./scribe/recordingEventProcessor";
import { streamingPasteQueue } from "./scribe/streamingPasteQueue";
import { useStreamingEventHandlers } from "./scribe/useStreamingEventHandlers";
import { useTranscriptEventHandlers } from "./scribe/useTranscriptEventHandlers";
import { WorkspaceShell } from "./shell/WorkspaceShell";
import { onUserScopeReset, useAuthStore } from "./stores/authStore";
import { getAllTemplates, subscribePrompts } from "./stores/promptsStore";
import { useSettingsStore } from "./stores/settingsStore";
import { ForceUpdateScreen } from "./updates/ForceUpdateScreen";
import { fetchVersionRequirement, type VersionRequirement } from "./updates/updater";
import { SignInView } from "./views/SignInView";
import { StartupScreen } from "./views/StartupScreen";

export const APP_VERSION = "0.6.1";

let versionCheckStarted = false;

/** What the recording road keeps for the signed-in user: a sign-in, a sign-out or a failure clears it. */
function resetRecordingRoad(): void {
  const processor = RecordingEventProcessor.getInstance();
  processor.cancelGeneration();
  processor.clearActiveStreamingSessions();
  void streamingPasteQueue.clearQueue();
}

/** Shift+D with Ctrl or Cmd. */
export function isDebugToggle(e: Pick<KeyboardEvent, "key" | "shiftKey" | "ctrlKey" | "metaKey">): boolean {
  return e.shiftKey && (e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "d";
}

export function AppRoot() {
  const user = useAuthStore((s) => s.user);
  const isLoading = useAuthStore((s) => s.isLoading);
  const initializationError = useAuthStore((s) => s.initializationError);
  const settingsLoading = useSettingsStore((s) => s.isLoading);
  const privacyMode = useSettingsStore((s) => s.settings?.privacy_mode_enabled);
  const privacyUpdating = useSettingsStore((s) => s.isUpdating.privacy_mode_enabled ?? false);
  const [requirement, setRequirement] = useState<VersionRequirement | null>(null);
  const uid = user?.uid ?? null;

  const getSetting = useSettingsStore.getState().getSetting;
  useTranscriptEventHandlers({ getSetting, getAllTemplates, enabled: uid !== null });
  useStreamingEventHandlers({ getSetting, enabled: uid !== null });

  // Before the account store starts, so its first verification already clears the road.
  useEffect(() => onUserScopeReset(resetRecordingRoad), []);

  useEffect(() => {
    if (settingsLoading) void useSettingsStore.getState().initialize();
  }, [settingsLoading]);

  useEffect(() => {
    useAuthStore.getState().initialize();
  }, []);

  useEffect(() => {
    if (versionCheckStarted) return;
    versionCheckStarted = true;
    fetchVersionRequirement(APP_VERSION).then(
      (found) => found && setRequirement(found),
      () => undefined,
    );
  }, []);

  useEffect(() => {
    if (!uid) return;
    return subscribePrompts(uid);
  }, [uid]);

  useEffect(() => {
    RecordingEventProcessor.getInstance().cancelGeneration();
    void streamingPasteQueue.clearQueue();
  }, [uid, privacyMode, privacyUpdating]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      // A key some part of the page already took (the shortcut editor's capture) is not ours.
      if (e.defaultPrevented || !isDebugToggle(e)) return;
      e.preventDefault();
      const store = useSettingsStore.getState();
      void store.updateSetting("debug_mode", !(store.getSetting<boolean>("debug_mode") ?? false));
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  if (requirement) {
    return <ForceUpdateScreen requirement={requirement} currentVersion={APP_VERSION} />;
  }
  if (isLoading || initializationError) {
    return (
      <StartupScreen
        step="Connecting your account…"
        error={initializationError}
        onRetry={() => useAuthStore.getState().retryInitialization()}
      />
    );
  }
  if (user) {
    // The in-window recording indicator has its place in the shell's top bar.
    return (
      <div className="app-root--signed-in">
        <ToastHost />
        <WorkspaceShell key={user.uid} />
      </div>
    );
  }
  return <SignInView />;
}

/** For tests: a fresh page's once-per-start flag. */
export function resetAppRootForTests(): void {
  versionCheckStarted = false;
}
