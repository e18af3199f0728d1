// The recording-shortcut row: captures a key combination in the page while the global shortcut is
// suspended, and stores it through the settings store. Every attempt that suspended the shortcut
// resumes it exactly once, after any restore, however the attempt ends: Escape, a click outside,
// the last key released, the row going away or the page being hidden.
import { useEffect, useRef, useState } from "react";
import { resumeBinding, resumeBindingOnHide, suspendBinding } from "../commands/shortcuts";
import { ResetButton, SettingRow } from "../components/settings/SettingsControls";
import { errorText } from "../lib/errorText";
import { osType } from "../lib/platform";
import { isMacPlatform, shortcutLabel } from "../lib/platformWords";
import { shortcutProblem, useShortcutStatus, useShortcutStatusStore } from "../stores/shortcutStatusStore";
import { useSettingsStore } from "../stores/settingsStore";
import { toast } from "../stores/toastStore";
import { keyNameFromEvent, toOsType, type OsType } from "./keyNames";

interface Attempt {
  id: string;
  previous: string;
  held: string[];
  recorded: string[];
  /** An exit has begun; later events of this attempt change nothing. */
  ended: boolean;
}

function logFailure(what: string, id: string) {
  return (error: unknown) => console.error(`${what} failed for '${id}': ${errorText(error)}`);
}

async function resume(id: string) {
  await resumeBinding(id).catch(logFailure("resume_binding", id));
}

/** Puts the previous text back (when there was one); the failure toast says which exit it was. */
async function restore(attempt: Attempt, failureText: string) {
  if (!attempt.previous) return;
  try {
    await useSettingsStore.getState().updateBinding(attempt.id, attempt.previous);
  } catch {
    toast.error(failureText);
  }
}

const TITLE = "Corvale Shortcut";
const LOADING_TITLE = "Corvale Shortcuts";
const LOADING_DESCRIPTION = "Configure keyboard shortcuts to trigger speech-to-text recording";

export function ShortcutEditor() {
  const isLoading = useSettingsStore((s) => s.isLoading);
  const bindings = useSettingsStore((s) => s.settings?.bindings);
  const firstId = bindings ? (Object.values(bindings)[0]?.id ?? Object.keys(bindings)[0]) : undefined;
  const resetting = useSettingsStore((s) => (firstId ? (s.isUpdating[`binding_${firstId}`] ?? false) : false));
  const status = useShortcutStatus(firstId ?? "transcribe");
  const [os, setOs] = useState<OsType>("unknown");
  const [editing, setEditing] = useState<{ id: string; recorded: string[] } | null>(null);
  const attemptRef = useRef<Attempt | null>(null);
  const startingRef = useRef<string | null>(null);
  const mounted = useRef(true);
  const recordingElement = useRef<HTMLDivElement>(null);
  const changeButton = useRef<HTMLButtonElement>(null);
  const revealRequested = useShortcutStatusStore((s) => s.revealRequested);

  useEffect(() => {
    try {
      setOs(toOsType(osType()));
    } catch {
      setOs("unknown");
    }
  }, []);

  const clear = (attempt: Attempt) => {
    if (attemptRef.current === attempt) attemptRef.current = null;
    if (mounted.current) setEditing((e) => (e && attemptRef.current === null ? null : e));
  };

  /** Escape and a click outside: nothing new is stored. */
  const cancel = async (attempt: Attempt) => {
    if (attempt.ended) return;
    attempt.ended = true;
    clear(attempt);
    await restore(attempt, "Failed to restore original shortcut");
    await resume(attempt.id);
  };

  const finish = async (attempt: Attempt) => {
    if (attempt.ended) return;
    attempt.ended = true;
    const text = attempt.recorded.join("+");
    clear(attempt);
    const store = useSettingsStore.getState();
    if (store.settings?.bindings?.[attempt.id]) {
      try {
        await store.updateBinding(attempt.id, text);
      } catch (error) {
        toast.error(`Failed to set shortcut: ${errorText(error)}`);
        await restore(attempt, "Failed to reset shortcut to original value");
      }
    }
    await resume(attempt.id);
  };

  // The row going away (another tab or section) or the page being hidden (a reload, a close) ends
  // a running attempt too; a hidden page can only send a request that outlives it.
  useEffect(() => {
    mounted.current = true;
    const onHide = () => {
      const attempt = attemptRef.current;
      if (!attempt || attempt.ended) return;
      attempt.ended = true;
      attemptRef.current = null;
      resumeBindingOnHide(attempt.id);
    };
    window.addEventListener("pagehide", onHide);
    return () => {
      mounted.current = false;
      window.removeEventListener("pagehide", onHide);
      const attempt = attemptRef.current;
      if (attempt && !attempt.ended) {
        attempt.ended = true;
        attemptRef.current = null;
        void resume(attempt.id);
      }
    };
  }, []);

  useEffect(() => {
    if (!editing) return;
    const attempt = attemptRef.current;
    if (!attempt) return;
    // The editor owns the keyboard while it listens: its listeners run first (the capture phase
    // of the window) and no other handler of the page sees the keys, so none of the window's
    // shortcuts (Cmd+K, the debug switch) acts on the combination being recorded.
    const onKeyDown = (e: KeyboardEvent) => {
      if (attempt.ended) return;
      e.stopImmediatePropagation();
      if (e.repeat) {
        if (e.key !== "Escape") e.preventDefault();
        return;
      }
      if (e.key === "Escape") {
        void cancel(attempt);
        return;
      }
      e.preventDefault();
      const name = keyNameFromEvent(e, os);
      if (attempt.held.includes(name)) return;
      attempt.held = [...attempt.held, name];
      if (!attempt.recorded.includes(name)) {
        attempt.recorded = [...attempt.recorded, name];
        setEditing({ id: attempt.id, recorded: attempt.recorded });
      }
    };
    const onKeyUp = (e: KeyboardEvent) => {
      if (attempt.ended) return;
      e.stopImmediatePropagation();
      e.preventDefault();
      const name = keyNameFromEvent(e, os);
      attempt.held = attempt.held.filter((k) => k !== name);
      if (attempt.held.length === 0 && attempt.recorded.length > 0) void finish(attempt);
    };
    const onClick = (e: MouseEvent) => {
      if (attempt.ended) return;
      if (recordingElement.current?.contains(e.target as Node)) return;
      void cancel(attempt);
    };
    window.addEventListener("keydown", onKeyDown, true);
    window.addEventListener("keyup", onKeyUp, true);
    window.addEventListener("click", onClick);
    return () => {
      window.removeEventListener("keydown", onKeyDown, true);
      window.removeEventListener("keyup", onKeyUp, true);
      window.removeEventListener("click", onClick);
    };
    // The handlers read the attempt itself, so they are installed once per attempt.
  }, [editing?.id, os]);

  // Sent here by "Choose another shortcut": the row comes into view with its button focused.
  const hasBinding = Boolean(bindings && Object.values(bindings)[0]);
  useEffect(() => {
    if (!revealRequested || isLoading || !hasBinding || !changeButton.current) return;
    changeButton.current.scrollIntoView?.({ block: "center" });
    changeButton.current.focus();
    useShortcutStatusStore.setState({ revealRequested: false });
  }, [revealRequested, isLoading, hasBinding]);

  const start = async (id: string) => {
    if (attemptRef.current?.id === id || startingRef.current === id) return;
    startingRef.current = id;
    await suspendBinding(id).catch(logFailure("suspend_binding", id));
    startingRef.current = null;
    if (!mounted.current) {
      // The row went away while the shortcut was being suspended.
      void resume(id);
      return;
    }
    const previous = useSettingsStore.getState().settings?.bindings?.[id]?.current_binding ?? "";
    const attempt: Attempt = { id, previous, held: [], recorded: [], ended: false };
    attemptRef.current = attempt;
    setEditing({ id, recorded: [] });
  };

  if (isLoading) {
    return (
      <SettingRow title={LOADING_TITLE} description={LOADING_DESCRIPTION} grouped>
        <span className="settings-muted">Loading shortcuts...</span>
      </SettingRow>
    );
  }
  const first = bindings ? Object.values(bindings)[0] : undefined;
  if (!first) {
    return (
      <SettingRow title={LOADING_TITLE} description={LOADING_DESCRIPTION} grouped>
        <span className="settings-muted">No shortcuts configured</span>
      </SettingRow>
    );
  }
  const id = firstId!;
  const beingEdited = editing?.id === id;
  // macOS shows the stored names; other desktops their own key names ("Ctrl + Alt + Space").
  const shown = (binding: string) => (isMacPlatform() ? binding : shortcutLabel(binding));
  const problem = beingEdited || status?.id !== id ? null : shortcutProblem(status);
  return (
    <SettingRow title={TITLE} description="Set the keyboard shortcut to start and stop speech-to-text recording" grouped>
      <div className="shortcut-editor__column">
        <div className="shortcut-editor">
          {beingEdited ? (
            <div ref={recordingElement} className="shortcut-editor__recording" role="status" aria-live="polite">
              {editing.recorded.length > 0 ? shown(editing.recorded.join("+")) : "Press keys..."}
            </div>
          ) : (
            <button ref={changeButton} type="button" className="shortcut-editor__button" aria-label="Change recording shortcut"
              onClick={() => void start(id)}>
              <kbd>{shown(first.current_binding)}</kbd>
            </button>
          )}
          <ResetButton disabled={resetting} onClick={() => void useSettingsStore.getState().resetBinding(id)} />
        </div>
        {problem && (
          <p className="shortcut-editor__problem" role="alert">
            {problem}
          </p>
        )}
      </div>
    </SettingRow>
  );
}
