// The recording-controls panel, the pill's indicator and the mode switch. The panel is also the
// walkthrough's practice panel, so it takes every action as a prop and calls no command itself.
import "../styles/companion.css";
import type { MouseEvent, PointerEvent } from "react";
import type { CompanionSnapshot } from "../commands/overlay";
import { BrandMark } from "../components/BrandMark";
import { CompactMicrophoneSelector } from "../components/CompactMicrophoneSelector";
import { LiveTranscript } from "../components/LiveTranscript";
import { OverlayWaves } from "../components/OverlayWaves";
import { displayError } from "../lib/accessibility";
import { describeOverlayStatus, formatDuration, isActivePhase, isBusyPhase } from "./overlayStatus";

export interface RecordingModeSwitchProps {
  ai: boolean;
  disabled?: boolean;
  onChange?: (ai: boolean) => void;
}

export function RecordingModeSwitch({ ai, disabled = false, onChange }: RecordingModeSwitchProps) {
  return (
    <div
      className="recording-mode-switch"
      role="group"
      aria-label="Recording mode"
      title={disabled ? "Finish this visit to change mode" : "Recording mode"}
    >
      <button type="button" aria-pressed={!ai} disabled={disabled} onClick={() => onChange?.(false)}>
        Dictation
      </button>
      <button type="button" aria-pressed={ai} disabled={disabled} onClick={() => onChange?.(true)}>
        AI Scribe
      </button>
    </div>
  );
}

export interface OverlayPillIndicatorProps {
  snapshot: CompanionSnapshot | null;
  level?: number;
  error?: string | null;
}

export function OverlayPillIndicator({ snapshot, level = 0, error }: OverlayPillIndicatorProps) {
  const phase = snapshot?.phase ?? "idle";
  let indicator;
  if (phase === "recording") indicator = <OverlayWaves level={level} recording />;
  else if (snapshot?.clipboardReady || phase === "copied")
    indicator = <DocumentIcon label="Ready to insert" />;
  else if (error) indicator = <AlertIcon />;
  else if (phase === "paused") indicator = <PauseIcon />;
  else if (isBusyPhase(phase)) indicator = <span className="overlay-spinner" aria-hidden="true" />;
  else indicator = <OverlayWaves level={0} recording={false} />;
  return (
    <span className="overlay-pill-indicator">
      <span className="overlay-pill-indicator__mark">
        <BrandMark size={20} />
      </span>
      <span className="overlay-pill-indicator__box">{indicator}</span>
    </span>
  );
}

export interface OverlayControlsProps {
  snapshot?: CompanionSnapshot | null;
  pending?: boolean;
  error?: string | null;
  onRecord?: () => void;
  onPause?: (paused: boolean) => void;
  onFinish?: () => void;
  onMode?: (ai: boolean) => void;
  onHome?: () => void;
  /** Shown while the shortcut does not work: opens Settings to choose another. */
  onChooseShortcut?: () => void;
  onMenu?: () => void;
  onDrag?: () => void;
  onMinimize?: () => void;
  onMicrophone?: (deviceName: string) => void;
  onUseRaw?: () => void;
  onSmartPull?: () => void;
  onSmartPush?: () => void;
  emrPulling?: boolean;
  emrPushing?: boolean;
  emrPulledLabel?: string | null;
  practice?: boolean;
}

/** The placeholder of the empty transcript box. */
function transcriptPlaceholder(phase: string, complete: boolean, practice: boolean): string {
  if (practice) {
    if (phase === "recording") return "Listening… (practice only)";
    if (phase === "paused") return "Paused · resume when you’re ready.";
    if (complete) return "Practice complete.";
    return "Your transcript will appear here.";
  }
  if (phase === "paused") return "Paused · resume when you’re ready.";
  if (phase === "recording") return "Listening…";
  if (phase === "starting") return "Opening microphone…";
  if (phase === "transcribing" || phase === "generating") return "Finishing your transcript…";
  if (complete) return "Recording complete.";
  return "Your transcript will appear here.";
}

// A double click's second and later clicks would act on the state the first one just changed.
const singleClick = (action: () => void) => (e: MouseEvent<HTMLButtonElement>) => {
  if (e.detail > 1) return;
  action();
};

/** The back end's setup message after a failed model download: opening Corvale retries it. */
const modelDownloadFailed = (message: string | null | undefined) =>
  !!message?.startsWith("The speech model couldn’t be downloaded.");

export function OverlayControls({
  snapshot = null,
  pending = false,
  error = null,
  onRecord,
  onPause,
  onFinish,
  onMode,
  onHome,
  onChooseShortcut,
  onMenu,
  onDrag,
  onMinimize,
  onMicrophone,
  onUseRaw,
  onSmartPull,
  onSmartPush,
  emrPulling = false,
  emrPushing = false,
  emrPulledLabel = null,
  practice = false,
}: OverlayControlsProps) {
  const phase = snapshot?.phase ?? "idle";
  const busy = isBusyPhase(phase);
  const active = isActivePhase(phase);
  const recordingOrPaused = phase === "recording" || phase === "paused";
  const ai = snapshot?.settings?.ai_scribe_enabled ?? true;
  const setupNeeded = !active && snapshot?.recordingReady === false;
  const copied = !!snapshot?.clipboardReady || phase === "copied";
  const problem = (copied ? null : error) || (setupNeeded ? snapshot?.setupMessage || null : null);
  const status = describeOverlayStatus(snapshot, error, practice);
  const complete = status.complete;
  const showEmr = !practice && !snapshot?.settings?.privacy_mode_enabled && !!(onSmartPull || onSmartPush);

  const onHeaderPointerDown = (e: PointerEvent<HTMLElement>) => {
    if (e.button !== 0 || !onDrag) return;
    if ((e.target as Element).closest("button")) return;
    onDrag();
  };

  let primaryText: string;
  let primaryName: string | undefined;
  if (phase === "starting") primaryText = "Starting…";
  else if (busy) primaryText = "Finishing…";
  else if (recordingOrPaused) [primaryText, primaryName] = ["Finish", "Finish recording"];
  else if (setupNeeded && modelDownloadFailed(snapshot?.setupMessage)) [primaryText, primaryName] = ["Retry", "Retry in Corvale"];
  else if (setupNeeded) [primaryText, primaryName] = ["Open setup", "Open recording setup"];
  else if (problem) [primaryText, primaryName] = ["Try again", "Start recording"];
  else if (complete) [primaryText, primaryName] = ["New recording", "New recording"];
  else [primaryText, primaryName] = ["Record", "Start recording"];
  const primary = () => {
    if (recordingOrPaused) onFinish?.();
    else if (setupNeeded) onHome?.();
    else onRecord?.();
  };
  const paused = phase === "paused";

  const classes = ["overlay-controls", practice && "practice-controls", showEmr && "has-emr-row"].filter(Boolean).join(" ");
  return (
    <section className={classes} aria-label="Overlay controls">
      <header className="overlay-controls__header" onPointerDown={onHeaderPointerDown}>
        <RecordingModeSwitch ai={ai} disabled={active || pending || !snapshot} onChange={onMode} />
        <span className="overlay-controls__duration" aria-label="Recording duration" role="timer">
          {formatDuration(snapshot?.elapsed ?? 0)}
        </span>
        {!practice && (
          <button type="button" className="overlay-icon-button" aria-label="Overlay menu" title="Overlay menu" onClick={() => onMenu?.()}>
            <MenuIcon />
          </button>
        )}
        <button
          type="button"
          className="overlay-icon-button"
          aria-label="Minimize recording controls"
          title="Minimize recording controls"
          disabled={!onMinimize}
          onClick={() => onMinimize?.()}
        >
          <MinimizeIcon />
        </button>
      </header>

      <LiveTranscript
        text={snapshot?.transcript ?? ""}
        view={snapshot?.transcriptView ?? null}
        operationId={snapshot?.operationId ?? null}
        placeholder={transcriptPlaceholder(phase, complete, practice)}
      />

      <div className="overlay-controls__status" role="status" aria-live="polite">
        <div className="overlay-controls__status-line">
          {phase === "recording" && <span className="overlay-recording-dot" aria-hidden="true" />}
          {complete && (
            <span className="overlay-check" aria-hidden="true">
              ✓
            </span>
          )}
          <span className="overlay-controls__title">{status.title}</span>
          {!ai && snapshot?.dictationCommandMode && (phase === "recording" || busy) && (
            <span className="overlay-badge">Editing selection</span>
          )}
          {!ai && !active && !practice && snapshot?.canUseRaw && onUseRaw && (
            <button
              type="button"
              className="overlay-use-raw"
              title="Replace last cleaned dictation with raw speech-to-text (or copy raw to clipboard)"
              disabled={pending}
              onClick={() => onUseRaw()}
            >
              Use raw
            </button>
          )}
        </div>
        <p className="overlay-controls__detail" title={error ? displayError(error) : status.detail}>
          {status.detail}
        </p>
        {onChooseShortcut && !practice && (
          <button type="button" className="overlay-choose-shortcut" onClick={() => onChooseShortcut()}>
            Choose another shortcut
          </button>
        )}
      </div>

      <div className="overlay-controls__mic">
        <CompactMicrophoneSelector snapshot={snapshot} disabled={active || pending} onSelect={onMicrophone} />
        <span className="overlay-controls__hint">{active ? "Finish to change" : practice ? "Practice" : "Microphone"}</span>
      </div>

      {showEmr && (
        <div className="overlay-controls__emr">
          <button
            type="button"
            className={`overlay-emr-button${emrPulledLabel ? " is-pulled" : ""}`}
            disabled={emrPulling || emrPushing}
            title={emrPulledLabel ? `Pulled chart: ${emrPulledLabel}` : "Pull chart context from the open EMR window"}
            onClick={() => onSmartPull?.()}
          >
            {emrPulling ? "Pulling…" : emrPulledLabel ? "Chart pulled" : "Smart Pull"}
          </button>
          <button
            type="button"
            className="overlay-emr-button"
            disabled={emrPushing || busy}
            title="Smart Push your latest note into fields in the open EMR window"
            onClick={() => onSmartPush?.()}
          >
            {emrPushing ? "Scanning…" : "Smart Push"}
          </button>
        </div>
      )}

      <div className="overlay-controls__actions">
        <button
          type="button"
          className="overlay-secondary"
          aria-label={paused ? "Resume visit" : "Pause visit"}
          disabled={pending || !recordingOrPaused}
          onClick={singleClick(() => onPause?.(!paused))}
        >
          {paused ? "Resume" : "Pause"}
        </button>
        <button
          type="button"
          className="overlay-primary"
          aria-label={primaryName}
          disabled={pending || busy || snapshot?.ready !== true}
          onClick={singleClick(primary)}
        >
          {busy && <span className="overlay-spinner" aria-hidden="true" />}
          {primaryText}
        </button>
      </div>
    </section>
  );
}

function MenuIcon() {
  return (
    <svg width="14" height="14" viewBox="0 0 24 24" aria-hidden="true">
      <circle cx="5" cy="12" r="2" fill="currentColor" />
      <circle cx="12" cy="12" r="2" fill="currentColor" />
      <circle cx="19" cy="12" r="2" fill="currentColor" />
    </svg>
  );
}

function MinimizeIcon() {
  return (
    <svg width="14" height="14" viewBox="0 0 24 24" aria-hidden="true">
      <path d="M5 12h14" stroke="currentColor" strokeWidth="2.5" strokeLinecap="round" />
    </svg>
  );
}

function DocumentIcon({ label }: { label: string }) {
  return (
    <svg className="overlay-indicator-icon" width="16" height="18" viewBox="0 0 24 24" role="img" aria-label={label}>
      <path d="M6 2h8l5 5v15H6z" fill="none" stroke="currentColor" strokeWidth="2" strokeLinejoin="round" />
      <path d="M9 12h7M9 16h7" stroke="currentColor" strokeWidth="2" strokeLinecap="round" />
    </svg>
  );
}

function AlertIcon() {
  return (
    <svg className="overlay-indicator-icon is-alert" width="18" height="18" viewBox="0 0 24 24" aria-hidden="true">
      <path d="M12 3l10 18H2z" fill="none" stroke="currentColor" strokeWidth="2" strokeLinejoin="round" />
      <path d="M12 10v5M12 18v.5" stroke="currentColor" strokeWidth="2" strokeLinecap="round" />
    </svg>
  );
}

function PauseIcon() {
  return (
    <svg className="overlay-indicator-icon" width="16" height="16" viewBox="0 0 24 24" aria-hidden="true">
      <rect x="6" y="5" width="4" height="14" rx="1" fill="currentColor" />
      <rect x="14" y="5" width="4" height="14" rx="1" fill="currentColor" />
    </svg>
  );
}
