// The overlay page, shown in both overlay windows: the pill in "recording_overlay", the controls
// panel in "recording_controls". Both follow the companion store and the back end's layout
// revisions; only the pill window remembers where the user moved it.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type MouseEvent, type PointerEvent } from "react";
import { listenGuarded, type UnlistenFn } from "../events/socket";
import { currentLabel } from "../bridge/session";
import { requestOverlaySmartPull, requestOverlaySmartPush, type EmrContextStatus } from "../commands/emr";
import {
  companionMenu,
  getOverlayLayout,
  openCompanionHome,
  rememberCompanionPosition,
  requestOverlayExpanded,
  startOverlayDrag,
  type CompanionSnapshot,
  type OverlayLayout,
} from "../commands/overlay";
import { displayError } from "../lib/accessibility";
import { useAudioLevel } from "../lib/useAudioLevel";
import { runCompanionCommand, useCompanionStore, useCompanionSync } from "../stores/companionStore";
import { shortcutProblem, useShortcutStatus } from "../stores/shortcutStatusStore";
import { OverlayControls, OverlayPillIndicator, type OverlayControlsProps } from "./OverlayControls";
import { isActivePhase } from "./overlayStatus";

export const INITIAL_OVERLAY_LAYOUT: OverlayLayout = { revision: 0, expanded: false, panelLeft: -328, panelTop: -124 };
export const PILL_LABEL = "recording_overlay";
export const CONTROLS_LABEL = "recording_controls";
/** The host's notification to a window that it moved: {x, y}, its outer position in physical pixels. */
export const WINDOW_MOVED_EVENT = "window-moved";
export const REMEMBER_POSITION_MS = 350;
export const DRAG_THRESHOLD_PX = 8;
export const EXPAND_FAILED_MESSAGE = "Couldn’t open recording controls. Click the pill to retry.";

export function OverlayApp() {
  useCompanionSync();
  const snapshot = useCompanionStore((s) => s.snapshot);
  const pending = useCompanionStore((s) => s.pending);
  const storeError = useCompanionStore((s) => s.error);
  const [emrPulling, setEmrPulling] = useState(false);
  const [emrPushing, setEmrPushing] = useState(false);
  const [emrPulledLabel, setEmrPulledLabel] = useState<string | null>(null);
  const [localError, setLocalError] = useState<string | null>(null);
  const label = currentLabel();

  const recording = snapshot?.phase === "recording";
  const level = useAudioLevel(recording, snapshot?.operationId ?? null);

  useEffect(() => {
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const unlisteners: UnlistenFn[] = [];
    const keep = (fn: UnlistenFn) => unlisteners.push(fn);
    const isStopped = () => stopped;
    if (label === PILL_LABEL) {
      listenGuarded(
        WINDOW_MOVED_EVENT,
        () => {
          if (timer) clearTimeout(timer);
          timer = setTimeout(() => {
            timer = null;
            if (!stopped) void rememberCompanionPosition().catch(() => undefined);
          }, REMEMBER_POSITION_MS);
        },
        isStopped,
        keep,
        { target: label },
      );
    }
    listenGuarded<EmrContextStatus>(
      "emr-context-status",
      ({ payload }) => {
        if (!payload) return;
        setEmrPulling(!!payload.pulling);
        setEmrPulledLabel(payload.attached ? payload.label || "EMR chart" : null);
        if (payload.error) setLocalError(payload.error);
        else if (payload.attached || !payload.pulling) setLocalError(null);
      },
      isStopped,
      keep,
    );
    return () => {
      stopped = true;
      if (timer) clearTimeout(timer);
      for (const fn of unlisteners.splice(0)) fn();
    };
  }, [label]);

  const smartPull = () => {
    setLocalError(null);
    setEmrPulling(true);
    requestOverlaySmartPull().catch((failure) => {
      setEmrPulling(false);
      setLocalError(displayError(failure));
    });
  };
  const smartPush = () => {
    setLocalError(null);
    setEmrPushing(true);
    requestOverlaySmartPush()
      .catch((failure) => setLocalError(displayError(failure)))
      .finally(() => setEmrPushing(false));
  };
  const home = () => {
    useCompanionStore.setState({ error: null });
    setLocalError(null);
    void openCompanionHome(snapshot?.needsPermissions ? "setup" : "home").catch(() => undefined);
  };

  const shortcutIssue = shortcutProblem(useShortcutStatus());
  const idle = !snapshot || !isActivePhase(snapshot.phase);
  const error =
    localError || storeError || snapshot?.captureError || snapshot?.outputError || (idle ? shortcutIssue : null) || null;
  const props: OverlayControlsProps = {
    snapshot,
    pending,
    error,
    onRecord: () => void runCompanionCommand("start_companion_recording"),
    onPause: (paused) => void runCompanionCommand("pause_visit", { paused }),
    onFinish: () => void runCompanionCommand("finish_recording"),
    onMode: (aiScribe) => void runCompanionCommand("set_recording_mode", { aiScribe }),
    onHome: home,
    onChooseShortcut: shortcutIssue && idle ? () => void openCompanionHome("shortcut").catch(() => undefined) : undefined,
    onMenu: () => void companionMenu().catch(() => undefined),
    onDrag: () => void startOverlayDrag().catch(() => undefined),
    onMicrophone: (deviceName) => void runCompanionCommand("set_selected_microphone", { deviceName }),
    onUseRaw: () => void runCompanionCommand("use_raw_last_dictation"),
    onSmartPull: smartPull,
    onSmartPush: smartPush,
    emrPulling,
    emrPushing,
    emrPulledLabel,
  };
  return <OverlayShell label={label} controls={props} level={recording ? level : 0} />;
}

interface OverlayShellProps {
  label: string;
  controls: OverlayControlsProps;
  level: number;
}

export function OverlayShell({ label, controls, level }: OverlayShellProps) {
  const [layout, setLayout] = useState<OverlayLayout>(INITIAL_OVERLAY_LAYOUT);
  const layoutRef = useRef(layout);
  const running = useRef(true);

  const offer = useCallback((next: OverlayLayout | null | undefined) => {
    if (!running.current || !next || typeof next.revision !== "number") return;
    if (next.revision < layoutRef.current.revision) return;
    layoutRef.current = next;
    setLayout(next);
  }, []);

  useEffect(() => {
    running.current = true;
    let stopped = false;
    let unlisten: UnlistenFn | null = null;
    // The read goes out once the listener is in place, so no change between the two is missed.
    listen();
    function listen() {
      listenGuarded<OverlayLayout>(
        "overlay-layout",
        (e) => offer(e.payload),
        () => stopped,
        (fn) => {
          unlisten = fn;
          getOverlayLayout().then(offer, () => undefined);
        },
      );
    }
    return () => {
      stopped = true;
      running.current = false;
      unlisten?.();
    };
  }, [offer]);

  const setExpanded = useCallback(
    (expanded: boolean) => {
      const current = layoutRef.current;
      if (current.expanded === expanded) return;
      requestOverlayExpanded({ expanded, expectedRevision: current.revision }).then(
        (next) => {
          offer(next);
          // The retry worked: the warning it left has nothing more to say.
          if (running.current && useCompanionStore.getState().error === EXPAND_FAILED_MESSAGE) {
            useCompanionStore.setState({ error: null });
          }
        },
        () => {
          if (running.current) useCompanionStore.setState({ error: EXPAND_FAILED_MESSAGE });
        },
      );
    },
    [offer],
  );

  if (label === CONTROLS_LABEL) {
    const { onDrag: _drag, ...rest } = controls;
    return (
      <div className="overlay-panel-window">
        <OverlayControls {...rest} onMinimize={() => setExpanded(false)} />
      </div>
    );
  }
  return (
    <OverlayPill
      snapshot={controls.snapshot ?? null}
      error={controls.error ?? null}
      level={level}
      expanded={layout.expanded}
      onExpand={() => setExpanded(true)}
      onDrag={controls.onDrag}
    />
  );
}

interface OverlayPillProps {
  snapshot: CompanionSnapshot | null;
  error: string | null;
  level: number;
  expanded: boolean;
  onExpand: () => void;
  onDrag?: () => void;
}

function OverlayPill({ snapshot, error, level, expanded, onExpand, onDrag }: OverlayPillProps) {
  const press = useRef<{ x: number; y: number } | null>(null);
  const dragged = useRef(false);
  const phase = snapshot?.phase;
  const base = phase && phase !== "idle" ? `Corvale Overlay · ${phase}` : "Corvale Overlay";
  // The warning triangle says what failed, to the pointer and to a screen reader.
  const name = error ? `${base} · ${error}` : base;
  const title = error ? `${error} — click for controls, drag to move` : "Corvale Overlay — click for controls, drag to move";

  const onPointerDown = (e: PointerEvent<HTMLButtonElement>) => {
    if (e.button !== 0) return;
    dragged.current = false;
    if (!onDrag) return;
    press.current = { x: e.screenX, y: e.screenY };
    try {
      e.currentTarget.setPointerCapture(e.pointerId);
    } catch {
      // A pointer the page no longer tracks cannot be captured; the moves still arrive.
    }
  };
  const onPointerMove = (e: PointerEvent<HTMLButtonElement>) => {
    const from = press.current;
    if (!from) return;
    if (Math.hypot(e.screenX - from.x, e.screenY - from.y) < DRAG_THRESHOLD_PX) return;
    press.current = null;
    dragged.current = true;
    try {
      if (e.currentTarget.hasPointerCapture(e.pointerId)) e.currentTarget.releasePointerCapture(e.pointerId);
    } catch {
      // Already released.
    }
    onDrag?.();
  };
  const forget = () => {
    press.current = null;
  };
  const onClick = (e: MouseEvent<HTMLButtonElement>) => {
    // A click from the keyboard has no pointer position (detail 0): it always expands.
    if (e.detail === 0 || !dragged.current) onExpand();
    dragged.current = false;
  };
  const onKeyDown = (e: KeyboardEvent<HTMLButtonElement>) => {
    if (e.key === "Enter" || e.key === " ") dragged.current = false;
  };

  return (
    <div className={`overlay-reveal ${expanded ? "is-expanded" : "is-collapsed"}`}>
      <button
        type="button"
        className="overlay-pill"
        aria-label={name}
        title={title}
        aria-expanded={expanded}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={forget}
        onPointerCancel={forget}
        onLostPointerCapture={forget}
        onClick={onClick}
        onKeyDown={onKeyDown}
      >
        <OverlayPillIndicator snapshot={snapshot} level={level} error={error} />
      </button>
    </div>
  );
}
