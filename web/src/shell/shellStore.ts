// The state of one mounted workspace shell (one per signed-in user) and its navigation rules:
// every move that would drop an open note first passes the unsaved-edits guard (the back end's
// `navigate-to-section` from the tray or the overlay too), except the privacy-mode switch, which
// closes the note outright.
import { createStore } from "zustand/vanilla";
import type { NotesSourceFilter, SettingsTab, WorkspaceNote, WorkspaceSection } from "../lib/workspace";
export { COMPACT_KEY } from "../lib/workspace";
import { RESUME_PERMISSIONS_KEY } from "../lib/restartApp";

export const SIDEBAR_COLLAPSED_KEY = "corvale-sidebar-collapsed";
export const SETUP_SEEN_KEY = "corvale-setup-seen";
export const DISCARD_EDITS_PROMPT = "Discard your unsaved edits?";

export interface ShellFields {
  section: WorkspaceSection;
  notesSearch: string;
  notesFilter: NotesSourceFilter;
  openNote: WorkspaceNote | null;
  unsavedEdits: boolean;
  setupOpen: boolean;
  unlockOpen: boolean;
  sidebarCollapsed: boolean;
  pageMessage: string | null;
  settingsTab: SettingsTab;
  firstReadinessSeen: boolean;
}

export interface ShellActions {
  /** A sidebar item: clears the notes search and the page message. False when the guard refused. */
  changeSection(section: WorkspaceSection): boolean;
  /** "Search notes" and Cmd+K: the notes section (the caller focuses the search field). */
  search(): boolean;
  /** The account button: Settings on its account tab. */
  openAccount(): boolean;
  /** The back end's `navigate-to-section`: past the guard; a refusal changes nothing. */
  navigateTo(target: string): boolean;
  showNote(note: WorkspaceNote): void;
  /** A recording about to start: the guard alone, the unsaved flag cleared when it passes. */
  confirmLeave(): boolean;
  /** A recording started: no note stays open, Home is shown. */
  showHome(): void;
  /** The note view's back button, disabled while editing: no prompt. */
  closeNote(): void;
  setUnsavedEdits(unsaved: boolean): void;
  setNotesSearch(text: string): void;
  setNotesFilter(filter: NotesSourceFilter): void;
  setSidebarCollapsed(collapsed: boolean): void;
  setPageMessage(message: string | null): void;
  /** The privacy mode was switched: the open note goes, the filter shows everything again. */
  privacyModeChanged(): void;
  openSetup(): void;
  /** Escape or "Continue": remembered as seen, the resume request dropped. */
  closeSetup(): void;
  setUnlockOpen(open: boolean): void;
  markFirstReadinessSeen(): void;
}

export type ShellState = ShellFields & ShellActions;

export interface ShellDeps {
  /** The window's confirmation prompt. */
  confirm(message: string): boolean;
  storage: Pick<Storage, "getItem" | "setItem" | "removeItem">;
  /** Runs when the setup dialog closes, after the state changed. */
  onSetupClosed(): void;
}

export function createShellStore(deps: ShellDeps) {
  return createStore<ShellState>()((set, get) => {
    // The guard: true when nothing unsaved is lost, the note then closed.
    const leaveNote = (): boolean => {
      if (get().unsavedEdits && !deps.confirm(DISCARD_EDITS_PROMPT)) return false;
      set({ unsavedEdits: false, openNote: null });
      return true;
    };
    return {
      section: "home",
      notesSearch: "",
      notesFilter: "all",
      openNote: null,
      unsavedEdits: false,
      setupOpen: false,
      unlockOpen: false,
      sidebarCollapsed: deps.storage.getItem(SIDEBAR_COLLAPSED_KEY) === "true",
      pageMessage: null,
      settingsTab: "recording",
      firstReadinessSeen: false,

      changeSection(section) {
        if (!leaveNote()) return false;
        set({ section, notesSearch: "", pageMessage: null });
        return true;
      },
      search() {
        if (!leaveNote()) return false;
        set({ section: "notes" });
        return true;
      },
      openAccount() {
        if (!leaveNote()) return false;
        set({ settingsTab: "account", section: "settings" });
        return true;
      },
      navigateTo(target) {
        // The tray's and the overlay's ways here ask about unsaved edits as every other way does.
        if (!leaveNote()) return false;
        if (target === "setup") set({ setupOpen: true });
        else if (target === "home" || target === "help" || target === "notes") set({ section: target });
        else set({ section: "settings", settingsTab: target === "privacy" ? "privacy" : "recording" });
        return true;
      },
      showNote: (note) => set({ openNote: note }),
      confirmLeave() {
        if (get().unsavedEdits && !deps.confirm(DISCARD_EDITS_PROMPT)) return false;
        set({ unsavedEdits: false });
        return true;
      },
      showHome: () => set({ openNote: null, unsavedEdits: false, section: "home" }),
      closeNote: () => set({ openNote: null, unsavedEdits: false }),
      setUnsavedEdits: (unsavedEdits) => set({ unsavedEdits }),
      setNotesSearch: (notesSearch) => set({ notesSearch }),
      setNotesFilter: (notesFilter) => set({ notesFilter }),
      setSidebarCollapsed(collapsed) {
        deps.storage.setItem(SIDEBAR_COLLAPSED_KEY, collapsed ? "true" : "false");
        set({ sidebarCollapsed: collapsed });
      },
      setPageMessage: (pageMessage) => set({ pageMessage }),
      privacyModeChanged: () => set({ openNote: null, notesFilter: "all", unsavedEdits: false }),
      openSetup: () => set({ setupOpen: true }),
      closeSetup() {
        deps.storage.setItem(SETUP_SEEN_KEY, "true");
        deps.storage.removeItem(RESUME_PERMISSIONS_KEY);
        set({ pageMessage: null, setupOpen: false });
        deps.onSetupClosed();
      },
      setUnlockOpen: (unlockOpen) => set({ unlockOpen }),
      markFirstReadinessSeen: () => set({ firstReadinessSeen: true }),
    };
  });
}

export type ShellStore = ReturnType<typeof createShellStore>;

/** The top bar's title. */
export function shellTitle(state: Pick<ShellFields, "section" | "openNote">): string {
  if (state.openNote) return "My notes";
  return { home: "Home", notes: "My notes", settings: "Settings", help: "Help & shortcuts" }[state.section];
}

/** The account button's name: the display name, else the e-mail before "@", else "My account". */
export function accountName(user: { displayName?: string | null; email?: string | null } | null): string {
  const display = user?.displayName?.trim();
  if (display) return display;
  const local = user?.email?.split("@")[0]?.trim();
  return local || "My account";
}

/** The avatar's letter: the name's first character (a whole code point) in upper case. */
export function avatarLetter(name: string): string {
  return ([...name][0] ?? "").toUpperCase();
}
