// The main window's frame once a user is signed in: sidebar, top bar, the scrolling content with
// its banners and one of four sections (or an open note), and the setup and unlock dialogs. The
// application root mounts one shell per user (keyed by the uid), so all of it starts fresh for
// each account; the mount sequence resets the Home recording store, copies the compact flag,
// checks readiness (preparing a first model once), and reopens the setup after a restart.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent, type ReactNode } from "react";
import { useStore } from "zustand";
import {
  NOTES_SEARCH_FIELD_ID,
  OPEN_PERMISSIONS_EVENT,
  type RecordingShellControls,
  type WorkspaceControls,
  type WorkspaceSection,
} from "../lib/workspace";
import { listenGuarded, type UnlistenFn } from "../events/socket";
import { currentLabel } from "../bridge/session";
import { getBuildIdentity } from "../commands/lifecycle";
import { setRecordingMode } from "../commands/overlay";
import { takeSettingsNotice } from "../commands/settings";
import { windowStartDragging } from "../commands/plugins/window";
import { requestShortcutReveal, shortcutProblem, useShortcutStatus } from "../stores/shortcutStatusStore";
import { Button } from "../components/Button";
import { AlertIcon, CloseIcon, ShieldIcon, SidebarIcon } from "../components/icons";
import { ModalFrame } from "../components/ModalFrame";
import { ViewBoundary } from "../components/ViewBoundary";
import { RESUME_PERMISSIONS_KEY } from "../lib/restartApp";
import { useAuthStore } from "../stores/authStore";
import { MODEL_DOWNLOAD_FAILED, PREPARATION_INTERRUPTED, isRecordingReady, useReadinessStore } from "../stores/readinessStore";
import { useSettingsStore } from "../stores/settingsStore";
import { resetWorkspaceRecording, useWorkspaceRecordingStore } from "../stores/workspaceRecordingStore";
import { useChartContextStore } from "../stores/chartContextStore";
import { clearCompanionError, dismissCompanionMessages, useCompanionMessage } from "../home/companionMessage";
import { HelpSection } from "../home/HelpPage";
import { useRecordingBusy } from "../home/homeRecording";
import { HomeView, NewRecordingButton } from "../home/HomeView";
import { WorkspaceRecording } from "../home/WorkspaceRecording";
import { InWindowRecordingIndicator } from "../indicator/InWindowRecordingIndicator";
import { NotesSection, UnlockNotesForm, useNotesError, WorkspaceNoteView, WorkspaceRecentNotes } from "../notes/workspaceParts";
import { SettingsPage } from "../settings/SettingsPage";
import { useMainWindowSizeMemory } from "../settings/windowSizeMemory";
import { PermissionsSetup } from "./PermissionsSetup";
import { Sidebar } from "./Sidebar";
import { COMPACT_KEY, createShellStore, SETUP_SEEN_KEY, shellTitle, type ShellStore } from "./shellStore";

/** "Search notes" and Cmd+K: past the guard, the notes section, its search field focused once drawn. */
function searchNotes(store: ShellStore) {
  if (store.getState().search()) setTimeout(() => document.getElementById(NOTES_SEARCH_FIELD_ID)?.focus(), 0);
}

/** Dictation mode: the shortcut's words go through the cloud, which needs no local model. */
async function switchToDictation(): Promise<void> {
  try {
    await setRecordingMode(false);
    await useSettingsStore.getState().refreshSettings();
  } catch {
    // The mode switch in Home and the overlay stays; a refused switch shows there.
  }
}

/** Keeps the whole shell's reactions to the outside: window, back end, settings and readiness. */
function useShellReactions(store: ShellStore, uid: string) {
  // The mount sequence, once per signed-in user.
  useEffect(() => {
    resetWorkspaceRecording();
    useWorkspaceRecordingStore.setState({ owner: uid });
    document.documentElement.dataset.compact = localStorage.getItem(COMPACT_KEY) ?? "false";
    let live = true;
    const readiness = useReadinessStore.getState();
    void readiness.refresh().then(() => {
      const r = useReadinessStore.getState();
      if (live && !r.modelReady && !r.preparationAttempted) void r.prepare();
    });
    // A start that had to reset an unreadable setting says so once, here.
    takeSettingsNotice().then(
      (notice) => {
        if (live && notice) store.getState().setPageMessage(notice);
      },
      () => undefined,
    );
    getBuildIdentity().then(
      (identity) => {
        if (live && (identity.resumeSetup || localStorage.getItem(RESUME_PERMISSIONS_KEY) === "true")) {
          store.getState().openSetup();
        }
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [store, uid]);

  // The first completed check opens the setup once, unless it was closed before.
  const checked = useReadinessStore((s) => s.checked);
  useEffect(() => {
    if (!checked || store.getState().firstReadinessSeen) return;
    store.getState().markFirstReadinessSeen();
    if (!isRecordingReady(useReadinessStore.getState()) && localStorage.getItem(SETUP_SEEN_KEY) === null) {
      store.getState().openSetup();
    }
  }, [checked, store]);

  useEffect(() => {
    const refresh = () => void useReadinessStore.getState().refresh();
    const openSetup = () => store.getState().openSetup();
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.key.toLowerCase() !== "k" || !(e.metaKey || e.ctrlKey)) return;
      e.preventDefault();
      searchNotes(store);
    };
    window.addEventListener("focus", refresh);
    window.addEventListener(OPEN_PERMISSIONS_EVENT, openSetup);
    window.addEventListener("keydown", onKey);
    let stopped = false;
    let unlisten: UnlistenFn | null = null;
    listenGuarded<unknown>(
      "navigate-to-section",
      (e) => {
        const target = typeof e.payload === "string" ? e.payload : "";
        store.getState().navigateTo(target);
        // The overlay's "Choose another shortcut": the recording settings, at the shortcut row.
        if (target === "shortcut") requestShortcutReveal();
        // The overlay's "Retry" after a failed model download opens this window: try again.
        const readiness = useReadinessStore.getState();
        if (readiness.error === MODEL_DOWNLOAD_FAILED && !readiness.modelReady) void readiness.prepare();
      },
      () => stopped,
      (fn) => (unlisten = fn),
    );
    return () => {
      stopped = true;
      unlisten?.();
      window.removeEventListener("focus", refresh);
      window.removeEventListener(OPEN_PERMISSIONS_EVENT, openSetup);
      window.removeEventListener("keydown", onKey);
    };
  }, [store]);

  // The privacy mode switched: no note stays open, the filter shows all, chart context goes.
  const privacy = useSettingsStore((s) => s.settings?.privacy_mode_enabled);
  const previousPrivacy = useRef(privacy);
  useEffect(() => {
    const before = previousPrivacy.current;
    previousPrivacy.current = privacy;
    if (before === undefined || Boolean(before) === Boolean(privacy)) return;
    store.getState().privacyModeChanged();
    if (privacy) useChartContextStore.getState().clear();
  }, [privacy, store]);
}

export function WorkspaceShell() {
  const uid = useAuthStore((s) => s.user?.uid ?? "");
  const [store] = useState(() =>
    createShellStore({
      confirm: (message) => window.confirm(message),
      storage: localStorage,
      onSetupClosed: () => {
        clearCompanionError();
        void useReadinessStore.getState().refresh();
      },
    }),
  );
  const state = useStore(store);
  useShellReactions(store, uid);
  useMainWindowSizeMemory();

  // Single fields: the setup's polling refreshes often and must not redraw the whole frame.
  const checked = useReadinessStore((s) => s.checked);
  const ready = useReadinessStore(isRecordingReady);
  const readinessError = useReadinessStore((s) => (s.modelReady ? null : s.error));
  const preparing = useReadinessStore((s) => s.preparing);
  // A model that could not be downloaded or set up leaves dictation through the cloud, when the cloud answers.
  const aiScribe = useSettingsStore((s) => s.settings?.ai_scribe_enabled ?? false);
  const privacy = useSettingsStore((s) => s.settings?.privacy_mode_enabled ?? false);
  const offerDictation = useReadinessStore(
    (s) =>
      (s.error === MODEL_DOWNLOAD_FAILED || s.error === PREPARATION_INTERRUPTED) &&
      s.cloudReachable &&
      aiScribe &&
      !privacy &&
      !s.modelReady,
  );
  const workspaceError = useWorkspaceRecordingStore((s) => s.error);
  const companionMessage = useCompanionMessage();
  const recordingBusy = useRecordingBusy();
  const notesError = useNotesError(uid);

  const shortcutIssue = shortcutProblem(useShortcutStatus());
  const controls: WorkspaceControls = useMemo(
    () => ({
      uid,
      openSetup: () => store.getState().openSetup(),
      openUnlock: () => store.getState().setUnlockOpen(true),
      setPageMessage: (message) => store.getState().setPageMessage(message),
      clearPageMessage: (message) => {
        if (store.getState().pageMessage === message) store.getState().setPageMessage(null);
      },
      openNote: (note) => store.getState().showNote(note),
      openShortcutSettings: () => {
        if (!store.getState().changeSection("settings")) return;
        store.setState({ settingsTab: "recording" });
        requestShortcutReveal();
      },
    }),
    [store, uid],
  );

  const recordingControls: RecordingShellControls = useMemo(
    () => ({
      confirmLeave: () => store.getState().confirmLeave(),
      showHome: () => store.getState().showHome(),
      setupOpen: state.setupOpen,
      openNote: state.openNote,
    }),
    [store, state.setupOpen, state.openNote],
  );

  // Stable, so the note view's effects do not run again on every redraw of the frame.
  const noteHandlers = useMemo(
    () => ({
      onBack: () => store.getState().closeNote(),
      onUnsavedEditsChange: (unsaved: boolean) => store.getState().setUnsavedEdits(unsaved),
    }),
    [store],
  );

  // Each section and each note begins at the top: before the page's own effects, so that a row
  // that brings itself into view (the shortcut, sent there to choose another) stays in view.
  const contentRef = useRef<HTMLElement>(null);
  useLayoutEffect(() => {
    contentRef.current?.scrollTo?.({ top: 0 });
  }, [state.section, state.openNote]);

  const dismissMessage = () => {
    store.getState().setPageMessage(null);
    useWorkspaceRecordingStore.setState({ error: null });
    dismissCompanionMessages();
  };
  const startDrag = (e: MouseEvent) => {
    if (e.button !== 0 || (e.target as Element).closest("button, a, input, select, textarea")) return;
    void windowStartDragging(currentLabel()).catch(() => undefined);
  };

  const message = state.pageMessage ?? workspaceError ?? companionMessage;
  const title = shellTitle(state);
  const viewKey = state.openNote ? `note:${state.openNote.source}:${state.openNote.id}` : state.section;
  const recentNotes = (
    <WorkspaceRecentNotes
      shell={controls}
      searchText={state.notesSearch}
      sourceFilter={state.notesFilter}
      onViewAll={() => store.getState().changeSection("notes")}
    />
  );

  let content: ReactNode;
  if (state.openNote) {
    content = (
      <WorkspaceNoteView
        shell={controls}
        note={state.openNote}
        onBack={noteHandlers.onBack}
        onUnsavedEditsChange={noteHandlers.onUnsavedEditsChange}
      />
    );
  } else if (state.section === "home") {
    const nudge = checked && !ready && (
      <button type="button" className="workspace__nudge" onClick={controls.openSetup}>
        <ShieldIcon size={16} />
        Manage microphone, call audio &amp; insertion permissions
      </button>
    );
    content = (
      <>
        {/* First on Home: above the fold, where the clinician looks before dictating. */}
        {shortcutIssue && (
          <div className="workspace__shortcut-problem" role="alert">
            {/* A paragraph: WebKit's accessibility tree leaves an alert's bare text out. */}
            <p>{shortcutIssue}</p>
            <button type="button" className="workspace__nudge" onClick={controls.openShortcutSettings}>
              Choose another shortcut
            </button>
          </div>
        )}
        <HomeView shell={controls} recentNotes={recentNotes} nudge={nudge} />
      </>
    );
  } else if (state.section === "notes") {
    content = (
      <NotesSection
        shell={controls}
        searchText={state.notesSearch}
        onSearchTextChange={(text) => store.getState().setNotesSearch(text)}
        sourceFilter={state.notesFilter}
        onSourceFilterChange={(filter) => store.getState().setNotesFilter(filter)}
      />
    );
  } else if (state.section === "settings") {
    content = <SettingsPage shell={controls} initialTab={state.settingsTab} recordingBusy={recordingBusy} />;
  } else {
    content = <HelpSection shell={controls} />;
  }

  return (
    <div className={`workspace${state.sidebarCollapsed ? " workspace--collapsed" : ""}`}>
      <Sidebar
        activeSection={state.section}
        onSectionChange={(section: WorkspaceSection) => store.getState().changeSection(section)}
        onSearch={() => searchNotes(store)}
        collapsed={state.sidebarCollapsed}
        onCollapse={() => store.getState().setSidebarCollapsed(true)}
        onAccount={() => store.getState().openAccount()}
      />
      <div className="workspace__main">
        <header className="workspace-topbar" data-drag-region="" onMouseDown={startDrag}>
          {state.sidebarCollapsed && (
            <button
              type="button"
              className="icon-button"
              aria-label="Expand sidebar"
              title="Expand sidebar"
              onClick={() => store.getState().setSidebarCollapsed(false)}
            >
              <SidebarIcon />
            </button>
          )}
          <h1 className="workspace-topbar__title">{title}</h1>
          {/* A place of its own beside the actions, so the indicator never covers one. */}
          <div className="workspace-topbar__status"><InWindowRecordingIndicator /></div>
          <div className="workspace-topbar__actions"><NewRecordingButton shell={controls} /></div>
        </header>
        <main className="workspace__content workspace-scroll" ref={contentRef}>
          {/* Texts in paragraphs: WebKit's accessibility tree leaves a banner's bare text out. */}
          <div className="workspace__banners">
            {message && (
              <div className="workspace-banner" role="status">
                <AlertIcon size={16} />
                <p className="workspace-banner__text">{message}</p>
                <button type="button" className="icon-button" aria-label="Dismiss message" title="Dismiss message" onClick={dismissMessage}>
                  <CloseIcon size={16} />
                </button>
              </div>
            )}
            {notesError && (
              <div className="workspace-banner workspace-banner--error" role="alert">
                <AlertIcon size={16} />
                <p className="workspace-banner__text">{notesError.message}</p>
                <Button variant="secondary" size="sm" onClick={notesError.retry}>
                  Try again
                </Button>
              </div>
            )}
            {readinessError && (
              <div className="workspace-banner workspace-banner--error" role="alert">
                <AlertIcon size={16} />
                <p className="workspace-banner__text">{readinessError}</p>
                <Button
                  variant="secondary"
                  size="sm"
                  disabled={preparing}
                  onClick={() => void useReadinessStore.getState().prepare()}
                >
                  Retry preparation
                </Button>
                {offerDictation && (
                  <Button variant="secondary" size="sm" onClick={() => void switchToDictation()}>
                    Use Dictation
                  </Button>
                )}
              </div>
            )}
          </div>
          <section className="workspace-section" aria-label={title}>
            {/* A view that fails keeps the frame; another section or note starts it afresh. */}
            <ViewBoundary key={viewKey} name={title}>
              {content}
            </ViewBoundary>
          </section>
        </main>
        <ViewBoundary name="Recording">
          <WorkspaceRecording shell={controls} recording={recordingControls} />
        </ViewBoundary>
      </div>

      {state.setupOpen && (
        <ModalFrame label="Set up Corvale" onClose={() => store.getState().closeSetup()}>
          <PermissionsSetup onDone={() => store.getState().closeSetup()} />
        </ModalFrame>
      )}
      {state.unlockOpen && (
        <ModalFrame label="Unlock local notes" onClose={() => store.getState().setUnlockOpen(false)}>
          <UnlockNotesForm
            onUnlocked={() => store.getState().setUnlockOpen(false)}
            onCancel={() => store.getState().setUnlockOpen(false)}
          />
        </ModalFrame>
      )}
    </div>
  );
}
