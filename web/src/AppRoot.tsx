// The main window's root: chooses the screen (force update, start-up, workspace, sign-in) and owns
// the start-up actions and window-wide reactions that belong to no single view. The parts it
// connects through app/seams are skipped until they are plugged in.
import { useEffect, useState } from "react";
import { mainWindowSeams, type EventHookOptions, type VersionRequirement } from "./app/seams";
import { ToastHost } from "./components/ToastHost";
import { useAuthStore } from "./stores/authStore";
import { useSettingsStore } from "./stores/settingsStore";
import { SignInView } from "./views/SignInView";
import { StartupScreen } from "./views/StartupScreen";

export const APP_VERSION = "0.6.1";

let versionCheckStarted = false;
const noHook = (_options: EventHookOptions) => undefined;

/** Shift+D with Ctrl or Cmd. */
export function isDebugToggle(e: Pick<KeyboardEvent, "key" | "shiftKey" | "ctrlKey" | "metaKey">): boolean {
  return e.shiftKey && (e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "d";
}

export function AppRoot() {
  const seams = mainWindowSeams();
  const user = useAuthStore((s) => s.user);
  const isLoading = useAuthStore((s) => s.isLoading);
  const initializationError = useAuthStore((s) => s.initializationError);
  const settingsLoading = useSettingsStore((s) => s.isLoading);
  const privacyMode = useSettingsStore((s) => s.settings?.privacy_mode_enabled);
  const privacyUpdating = useSettingsStore((s) => s.isUpdating.privacy_mode_enabled ?? false);
  const [requirement, setRequirement] = useState<VersionRequirement | null>(null);
  const uid = user?.uid ?? null;

  const getSetting = useSettingsStore.getState().getSetting;
  const getAllTemplates = () => seams.prompts?.getAllTemplates() ?? [];
  (seams.useTranscriptEventHandlers ?? noHook)({ getSetting, getAllTemplates, enabled: uid !== null });
  (seams.useStreamingEventHandlers ?? noHook)({ getSetting, enabled: uid !== null });

  useEffect(() => {
    if (settingsLoading) void useSettingsStore.getState().initialize();
  }, [settingsLoading]);

  useEffect(() => {
    useAuthStore.getState().initialize();
  }, []);

  useEffect(() => {
    const check = seams.fetchVersionRequirement;
    if (versionCheckStarted || !check) return;
    versionCheckStarted = true;
    check(APP_VERSION).then(
      (found) => found && setRequirement(found),
      () => undefined,
    );
  }, [seams]);

  useEffect(() => {
    if (!uid || !seams.prompts) return;
    return seams.prompts.subscribe(uid);
  }, [uid, seams]);

  useEffect(() => {
    seams.recordingEvents?.cancelGeneration();
    seams.streamingPasteQueue?.clearQueue();
  }, [uid, privacyMode, privacyUpdating, seams]);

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

  if (requirement && seams.ForceUpdateScreen) {
    return <seams.ForceUpdateScreen requirement={requirement} currentVersion={APP_VERSION} />;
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
    const Shell = seams.WorkspaceShell;
    return (
      <div className="app-root--signed-in">
        <ToastHost />
        {Shell && <Shell key={user.uid} />}
      </div>
    );
  }
  return <SignInView />;
}

/** For tests: a fresh page's once-per-start flag. */
export function resetAppRootForTests(): void {
  versionCheckStarted = false;
}
