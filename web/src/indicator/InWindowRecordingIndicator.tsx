// For clinicians who turned the floating overlay off: a small box in the main window's top bar,
// beside its actions, that says a dictation is recording, transcribing or was inserted, and a panel
// while real-time streaming types text as they speak.
import { useEffect, useState } from "react";
import { listenGuarded, type UnlistenFn } from "../events/socket";
import { useSettingsStore } from "../stores/settingsStore";
import { toast } from "../stores/toastStore";

export const STATUS_HIDE_MS = 4000;
export const PANEL_HIDE_MS = 2000;
const TERMINAL = new Set(["inserted", "sent", "copied"]);
const CONFIRMATIONS: Record<string, string> = {
  inserted: "Inserted",
  sent: "Insertion requested",
  copied: "Ready to insert",
};
const COPIED_DETAIL = "Select your text field, then insert.";

interface Streaming {
  mode: string;
  isActive: boolean;
  chunksProcessed: number;
  totalDuration: number;
  lastChunk: string;
}

interface View {
  statusShown: boolean;
  state: string;
  elapsed: number;
  panelShown: boolean;
  streaming: Streaming;
}

const INITIAL_STREAMING: Streaming = { mode: "Disabled", isActive: false, chunksProcessed: 0, totalDuration: 0, lastChunk: "" };
const INITIAL_VIEW: View = { statusShown: false, state: "recording", elapsed: 0, panelShown: false, streaming: INITIAL_STREAMING };

function readOverlayState(payload: unknown): { state: string; sessionId: string | null } {
  if (typeof payload === "string") return { state: payload, sessionId: null };
  if (payload && typeof payload === "object" && typeof (payload as { state?: unknown }).state === "string") {
    const p = payload as { state: string; sessionId?: unknown };
    return { state: p.state, sessionId: typeof p.sessionId === "string" ? p.sessionId : null };
  }
  return { state: "recording", sessionId: null };
}

const sessionOf = (payload: unknown): string | null => {
  const id = payload && typeof payload === "object" ? (payload as { sessionId?: unknown }).sessionId : undefined;
  return typeof id === "string" ? id : null;
};

export function InWindowRecordingIndicator() {
  const position = useSettingsStore((s) => s.settings?.overlay_position) ?? "bottom";
  const active = position === "none";
  const [view, setView] = useState<View>(INITIAL_VIEW);

  useEffect(() => {
    if (!active) return;
    let stopped = false;
    let overlaySession: string | null = null;
    let followed: string | null = null;
    let statusTimer: ReturnType<typeof setTimeout> | null = null;
    let panelTimer: ReturnType<typeof setTimeout> | null = null;
    const unlisteners: UnlistenFn[] = [];
    const update = (change: (v: View) => Partial<View>) => setView((v) => ({ ...v, ...change(v) }));
    const cancelStatus = () => {
      if (statusTimer) clearTimeout(statusTimer);
      statusTimer = null;
    };
    const cancelPanel = () => {
      if (panelTimer) clearTimeout(panelTimer);
      panelTimer = null;
    };
    const startStatusTimer = () => {
      statusTimer = setTimeout(() => {
        statusTimer = null;
        update(() => ({ statusShown: false, state: "recording" }));
      }, STATUS_HIDE_MS);
    };
    const on = <T,>(event: string, handler: (payload: T) => void) =>
      listenGuarded<T>(event, (e) => handler(e.payload), () => stopped, (fn) => unlisteners.push(fn));

    on<unknown>("overlay-state-changed", (payload) => {
      const { state, sessionId } = readOverlayState(payload);
      if (sessionId && overlaySession && sessionId !== overlaySession) return;
      cancelStatus();
      const hidePanel = state === "transcribing" || state === "generating" || TERMINAL.has(state);
      if (state === "recording") overlaySession = sessionId;
      update(() => ({
        state,
        statusShown: true,
        ...(hidePanel ? { panelShown: false } : {}),
        ...(state === "recording" ? { elapsed: 0 } : {}),
      }));
      if (TERMINAL.has(state)) startStatusTimer();
    });
    on<unknown>("hide-overlay", () => {
      cancelStatus();
      overlaySession = null;
      update(() => ({ statusShown: false, elapsed: 0, state: "recording" }));
    });
    on<unknown>("clipboard-ready", () => {
      cancelStatus();
      update(() => ({ state: "copied", statusShown: true }));
      toast.success("Ready to insert", { description: COPIED_DETAIL, duration: STATUS_HIDE_MS });
      startStatusTimer();
    });
    on<{ elapsed?: unknown; sessionId?: unknown }>("recording-timer", (payload) => {
      const sessionId = sessionOf(payload);
      if (sessionId && overlaySession && sessionId !== overlaySession) return;
      const elapsed = Number(payload?.elapsed);
      if (Number.isFinite(elapsed)) update(() => ({ elapsed }));
    });
    on<{ mode?: unknown; sessionId?: unknown }>("streaming-session-started", (payload) => {
      const sessionId = sessionOf(payload);
      if (payload?.mode !== "RealTime" || !sessionId) return;
      cancelPanel();
      followed = sessionId;
      update((v) => ({
        panelShown: true,
        streaming: { ...v.streaming, mode: "RealTime", isActive: true, chunksProcessed: 0 },
      }));
    });
    on<{ sessionId?: unknown; text?: unknown }>("transcript-chunk", (payload) => {
      const sessionId = sessionOf(payload);
      if (!sessionId || sessionId !== followed) return;
      const text = typeof payload?.text === "string" ? payload.text : "";
      update((v) => ({ streaming: { ...v.streaming, chunksProcessed: v.streaming.chunksProcessed + 1, lastChunk: text } }));
    });
    on<{ mode?: unknown; sessionId?: unknown; totalParts?: unknown; duration?: unknown }>(
      "streaming-session-complete",
      (payload) => {
        const sessionId = sessionOf(payload);
        if (payload?.mode !== "RealTime" || !sessionId || sessionId !== followed) return;
        followed = null;
        update((v) => ({
          streaming: {
            ...v.streaming,
            isActive: false,
            chunksProcessed: Number(payload.totalParts) || 0,
            totalDuration: Number(payload.duration) || 0,
          },
        }));
        cancelPanel();
        panelTimer = setTimeout(() => {
          panelTimer = null;
          if (followed === null) update(() => ({ panelShown: false }));
        }, PANEL_HIDE_MS);
      },
    );
    on<{ sessionId?: unknown }>("streaming-session-cancelled", (payload) => {
      const sessionId = sessionOf(payload);
      if (!sessionId || sessionId !== followed) return;
      cancelPanel();
      followed = null;
      update((v) => ({ panelShown: false, streaming: { ...v.streaming, isActive: false } }));
    });

    return () => {
      stopped = true;
      cancelStatus();
      cancelPanel();
      for (const fn of unlisteners.splice(0)) fn();
      setView((v) => ({ ...v, statusShown: false, panelShown: false }));
    };
  }, [active]);

  if (!active) return null;
  if (view.panelShown) {
    const s = view.streaming;
    const latest = s.lastChunk.length > 50 ? `${s.lastChunk.slice(0, 50)}...` : s.lastChunk;
    return (
      <aside className="in-window-indicator in-window-indicator--streaming" role="status" aria-live="polite">
        <div className="in-window-indicator__heading">
          <span>Real-time Streaming</span>
          <span className={s.isActive ? "is-active" : "is-complete"}>{s.isActive ? "Active" : "Completed"}</span>
        </div>
        <div>Chunks: {s.chunksProcessed}</div>
        <div>Duration: {Math.round(s.totalDuration)}s</div>
        {s.lastChunk && (
          <div className="in-window-indicator__latest">
            <span>Latest:</span> {latest}
          </div>
        )}
        <div className="in-window-indicator__footer">Inserting text as you speak</div>
      </aside>
    );
  }
  if (!view.statusShown) return null;
  let body = null;
  if (TERMINAL.has(view.state)) {
    body = (
      <>
        <span className="in-window-indicator__check" aria-hidden="true">
          ✓
        </span>
        <span>
          <span className="in-window-indicator__label">{CONFIRMATIONS[view.state]}</span>
          {view.state === "copied" && <span className="in-window-indicator__detail">{COPIED_DETAIL}</span>}
        </span>
      </>
    );
  } else if (view.state === "recording") {
    body = (
      <>
        <span className="in-window-indicator__dot" aria-hidden="true" />
        <span className="in-window-indicator__label">Recording</span>
        <span className="in-window-indicator__elapsed">{view.elapsed}s</span>
      </>
    );
  } else if (view.state === "transcribing") {
    body = <span className="in-window-indicator__label">Transcribing...</span>;
  } else if (view.state === "generating") {
    body = <span className="in-window-indicator__label">Generating note...</span>;
  }
  // A state without a label ("unavailable") shows no empty box.
  if (!body) return null;
  return (
    <aside className="in-window-indicator" role="status" aria-live="polite">
      {body}
    </aside>
  );
}
