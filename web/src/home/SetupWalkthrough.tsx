// The three-step guide on a practice copy of the overlay controls. Nothing is recorded: the back
// end turns the shortcut into `walkthrough-shortcut` while the Home view reports rehearsing, and
// the meter is a level preview of the chosen microphone (or a simulated one when that is refused).
import { useEffect, useMemo, useReducer, useRef, useState, type KeyboardEvent } from "react";
import { listenGuarded, type UnlistenFn } from "../events/socket";
import { startMicLevelPreview, stopMicLevelPreview } from "../commands/audio";
import type { CompanionSnapshot } from "../commands/overlay";
import { BrandWordmark } from "../components/BrandWordmark";
import { Button } from "../components/Button";
import { CheckIcon } from "../components/icons";
import { errorText } from "../lib/errorText";
import { platformName } from "../lib/platform";
import { callAudioRequirement } from "../lib/platformWords";
import { useShortcutStatus, workingBinding } from "../stores/shortcutStatusStore";
import { useAudioLevel } from "../lib/useAudioLevel";
import { withTimeout } from "../lib/withTimeout";
import { OverlayControls, OverlayPillIndicator } from "../overlay/OverlayControls";
import { idleSnapshot } from "../stores/companionStore";
import { useReadinessStore } from "../stores/readinessStore";
import { useSettingsStore } from "../stores/settingsStore";
import { INITIAL_PRACTICE, practiceReducer, shortcutAction, walkthroughShortcutText, type PracticeAction, type PracticeState } from "./practice";

export const walkthroughKey = (uid: string) => `corvale-walkthrough-v1:${uid}`;

export const PREVIEW_MS = 5000;
export const PREVIEW_TIMEOUT_MESSAGE = "Microphone preview timed out";
export const PREVIEW_UNAVAILABLE = "Microphone preview unavailable. Showing a simulated meter; the practice controls still work.";
export const TICK_MS = 200;
export const CALL_AUDIO_MS = 15000;
export const CALL_AUDIO_TIMEOUT = "Call audio setup is taking too long. Please retry.";
export const CALL_AUDIO_FAILED = "Call audio could not be enabled.";
const LAST_STEP = 2;

const HEADINGS = ["Click a field. Speak. Finish.", "Pause without ending the visit.", "Add call audio when you need it."];

/** The snapshot the practice controls and pill are drawn from: the practice, never the real visit. */
export function practiceSnapshot(
  practice: PracticeState,
  settings: Partial<CompanionSnapshot["settings"]> | null,
  aiScribe: boolean,
  microphone: string,
): CompanionSnapshot {
  return idleSnapshot({
    phase: practice.phase,
    elapsed: Math.floor(practice.elapsedMs / 1000),
    settings: { ...settings, ai_scribe_enabled: aiScribe, selected_microphone: microphone } as CompanionSnapshot["settings"],
  });
}

/** A fresh preview id whenever the phase, the step or the microphone changes. */
function usePreviewId(phase: string, step: number, microphone: string): string {
  return useMemo(() => crypto.randomUUID(), [phase, step, microphone]);
}

/** Runs the level preview of `previewId` while `active`; reports when it is refused or late. */
function useLevelPreview(active: boolean, previewId: string, microphone: string, onUnavailable: (error: string | null) => void) {
  const report = useRef(onUnavailable);
  report.current = onUnavailable;
  useEffect(() => {
    if (!active) return;
    let stopped = false;
    let expired = false;
    const stop = () => void stopMicLevelPreview(previewId).catch(() => undefined);
    report.current(null);
    const timer = setTimeout(() => {
      expired = true;
      stop();
      if (!stopped) report.current(PREVIEW_UNAVAILABLE);
    }, PREVIEW_MS);
    startMicLevelPreview({ previewId, deviceName: microphone }).then(
      () => {
        clearTimeout(timer);
        // A start that answers late or after the practice moved on must not keep the recorder open.
        if (expired || stopped) stop();
      },
      () => {
        clearTimeout(timer);
        if (expired) return;
        stop();
        if (!stopped) report.current(PREVIEW_UNAVAILABLE);
      },
    );
    return () => {
      stopped = true;
      clearTimeout(timer);
      stop();
    };
  }, [active, previewId, microphone]);
}

export function SetupWalkthrough({ onDone }: { onDone: () => void }) {
  const shortcutStatus = useShortcutStatus();
  const settings = useSettingsStore((s) => s.settings);
  const callAudioSupported = useReadinessStore((s) => s.callAudioSupported);
  const [step, setStep] = useState(0);
  const [practice, dispatchAt] = useReducer(practiceReducer, INITIAL_PRACTICE);
  // The practice as of the last action, ahead of the render: presses that arrive before React has
  // drawn the one before them still read the phase it left.
  const latest = useRef<PracticeState>(INITIAL_PRACTICE);
  const dispatch = (type: PracticeAction["type"]) => {
    const action = { type, now: performance.now() };
    latest.current = practiceReducer(latest.current, action);
    dispatchAt(action);
  };
  const [controlsOpen, setControlsOpen] = useState(true);
  const [previewError, setPreviewError] = useState<string | null>(null);
  const [practiceAi, setPracticeAi] = useState(() => settings?.ai_scribe_enabled ?? true);
  const [practiceMic, setPracticeMic] = useState(() => settings?.selected_microphone || "default");
  const [enabling, setEnabling] = useState(false);
  const [callAudioOn, setCallAudioOn] = useState(false);
  const [callAudioError, setCallAudioError] = useState<string | null>(null);
  const mounted = useRef(true);
  const rootRef = useRef<HTMLDivElement>(null);
  const bodyRef = useRef<HTMLDivElement>(null);
  const pillRef = useRef<HTMLButtonElement>(null);

  const recordingStep = step < LAST_STEP;
  const active = practice.phase === "recording" && recordingStep;
  const previewId = usePreviewId(practice.phase, step, practiceMic);
  useLevelPreview(active, previewId, practiceMic, (error) => {
    if (mounted.current) setPreviewError(error);
  });
  const liveLevel = useAudioLevel(active, null, previewId);
  const level = !active ? 0 : previewError ? 0.2 + 0.45 * Math.abs(Math.sin(practice.elapsedMs / 280)) : liveLevel;

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => dispatch("tick"), TICK_MS);
    return () => clearInterval(timer);
  }, [active]);

  useEffect(() => {
    const onVisibility = () => {
      if (document.hidden) dispatch("pause");
    };
    document.addEventListener("visibilitychange", onVisibility);
    return () => document.removeEventListener("visibilitychange", onVisibility);
  }, []);

  // The real shortcut drives the practice, read through refs so one listener serves the whole life.
  const live = useRef({ step });
  live.current = { step };
  useEffect(() => {
    let stopped = false;
    let unlisten: UnlistenFn | null = null;
    listenGuarded(
      "walkthrough-shortcut",
      () => {
        if (!mounted.current || live.current.step === LAST_STEP || document.hidden) return;
        dispatch(shortcutAction(latest.current.phase));
      },
      () => stopped,
      (fn) => (unlisten = fn),
    );
    return () => {
      stopped = true;
      unlisten?.();
    };
  }, []);

  const minimize = () => {
    setControlsOpen(false);
    // The pill is drawn again in this render; focus it once it is.
    setTimeout(() => pillRef.current?.focus({ preventScroll: true }), 0);
  };
  const goTo = (next: number) => {
    dispatch("reset");
    setPreviewError(null);
    setControlsOpen(true);
    setStep(next);
    bodyRef.current?.scrollTo?.({ top: 0 });
  };
  const onKeyDown = (e: Pick<KeyboardEvent, "key" | "preventDefault" | "stopPropagation">) => {
    if (e.key !== "Escape" || !controlsOpen || !recordingStep) return;
    e.preventDefault();
    e.stopPropagation();
    minimize();
  };
  const onPointerDown = (target: EventTarget | null) => {
    if (target instanceof Element && target.closest(".practice-controls, .practice-pill, .walkthrough__nav")) return;
    setControlsOpen(false);
  };
  // The dialog takes the focus as it opens, outside this element: Escape and presses there belong
  // to the walkthrough too, and must reach it before the dialog closes on Escape.
  const handlers = useRef({ onKeyDown, onPointerDown });
  handlers.current = { onKeyDown, onPointerDown };
  useEffect(() => {
    const root = rootRef.current;
    const frame = root?.closest<HTMLElement>("[role='dialog']");
    if (!root || !frame) return;
    const outside = (e: Event) => !(e.target instanceof Node && root.contains(e.target));
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (outside(e) && !e.defaultPrevented) handlers.current.onKeyDown(e);
    };
    const onPointer = (e: Event) => {
      if (outside(e)) handlers.current.onPointerDown(e.target);
    };
    frame.addEventListener("keydown", onKey);
    frame.addEventListener("pointerdown", onPointer);
    return () => {
      frame.removeEventListener("keydown", onKey);
      frame.removeEventListener("pointerdown", onPointer);
    };
  }, []);

  const enableCallAudio = async () => {
    if (enabling) return;
    setEnabling(true);
    setCallAudioError(null);
    try {
      const enabled = await withTimeout(useReadinessStore.getState().enableCallAudio(), CALL_AUDIO_MS, CALL_AUDIO_TIMEOUT);
      if (!mounted.current) return;
      if (enabled) setCallAudioOn(true);
      else setCallAudioError(useReadinessStore.getState().permissionError || CALL_AUDIO_FAILED);
    } catch (failure) {
      if (mounted.current) setCallAudioError(failure instanceof Error ? failure.message : errorText(failure));
    } finally {
      if (mounted.current) setEnabling(false);
    }
  };

  const pushToTalk = settings?.push_to_talk === true;
  // Only a shortcut the desktop delivers is offered; a refused one is "your recording shortcut".
  const shortcut = walkthroughShortcutText(
    workingBinding(shortcutStatus, settings?.bindings?.transcribe?.current_binding),
    platformName(),
  );
  const snapshot = practiceSnapshot(practice, settings, practiceAi, practiceMic);
  const status = step === LAST_STEP ? (callAudioError ?? "") : (previewError ?? "Click the pill for controls. Hovering never opens or closes them.");

  return (
    <div className="walkthrough" ref={rootRef} onKeyDown={onKeyDown} onPointerDown={(e) => onPointerDown(e.target)}>
      <header className="walkthrough__header">
        <BrandWordmark />
        <p className="walkthrough__eyebrow">{`${step + 1} OF 3`}</p>
        <h2 className="walkthrough__heading">{HEADINGS[step]}</h2>
      </header>
      <div className="walkthrough__body" ref={bodyRef}>
        {step === 0 && (
          <ol className="walkthrough__steps">
            <li>Click your EMR text field.</li>
            <li>
              {pushToTalk ? "Hold" : "Press"} <strong>{shortcut}</strong> or Record, then speak.
            </li>
            <li>{pushToTalk ? "Release" : "Press again"} or Finish to insert.</li>
          </ol>
        )}
        {step === 1 && (
          <p className="walkthrough__text">
            Pause holds this visit. Resume continues it, and Finish completes it—even while paused. Click outside the controls
            to minimize; click the pill to reopen.
          </p>
        )}
        {recordingStep && (
          <div className="walkthrough__demo">
            <button
              ref={pillRef}
              type="button"
              className="practice-pill overlay-pill"
              aria-label="Practice overlay controls"
              aria-expanded={controlsOpen}
              onClick={() => setControlsOpen(true)}
            >
              <OverlayPillIndicator snapshot={snapshot} level={level} />
            </button>
            <div hidden={!controlsOpen} className="walkthrough__controls">
              <OverlayControls
                practice
                snapshot={snapshot}
                onRecord={() => dispatch("record")}
                onPause={(paused) => dispatch(paused ? "pause" : "resume")}
                onFinish={() => dispatch("finish")}
                onMode={setPracticeAi}
                onMicrophone={setPracticeMic}
                onHome={() => undefined}
                onMenu={() => undefined}
                onMinimize={minimize}
              />
            </div>
            {!controlsOpen && (
              <p className="walkthrough__closed">
                Click the pill to reopen the controls.
                {practice.phase === "recording" && (
                  <>
                    <br />
                    Practice is still recording.
                  </>
                )}
                {practice.phase === "paused" && (
                  <>
                    <br />
                    Practice is paused.
                  </>
                )}
              </p>
            )}
          </div>
        )}
        {step === LAST_STEP && (
          <>
            <p className="walkthrough__text">
              For video visits, include the other person’s audio alongside your microphone. Corvale captures audio only, never
              your screen.
            </p>
            <div className="walkthrough__call-audio">
              {!callAudioSupported ? (
                <p>{callAudioRequirement()} You can record with your microphone now.</p>
              ) : callAudioOn ? (
                <p className="walkthrough__call-audio-on">
                  <CheckIcon size={16} /> Call audio is on. Change it anytime in Settings.
                </p>
              ) : (
                <>
                  <p>This step enables call audio for your real recordings.</p>
                  <Button variant="secondary" disabled={enabling} aria-busy={enabling || undefined} onClick={() => void enableCallAudio()}>
                    {enabling && <span className="spinner" aria-hidden="true" />}
                    {enabling ? "Enabling…" : "Enable call audio"}
                  </Button>
                </>
              )}
            </div>
          </>
        )}
        <p className="walkthrough__status" role="status" aria-live="polite">
          {status}
        </p>
        <p className="walkthrough__safety">
          {step === LAST_STEP
            ? "Microphone-only recording is always available."
            : "Practice uses a microphone meter only. No audio, notes, or settings are saved."}
        </p>
      </div>
      <footer className="walkthrough__nav">
        <Button variant="secondary" size="sm" onClick={onDone}>
          Skip guide
        </Button>
        <span className="walkthrough__nav-end">
          <Button variant="secondary" size="sm" disabled={step === 0} onClick={() => goTo(step - 1)}>
            Back
          </Button>
          <Button size="sm" onClick={() => (step === LAST_STEP ? onDone() : goTo(step + 1))}>
            {step === LAST_STEP ? "Get started" : "Next"}
          </Button>
        </span>
      </footer>
    </div>
  );
}
