// The Home section's recording card and the top bar's "New recording". The visit runs in the back
// end; the card sends its commands through the companion runner and shows the companion snapshot,
// so a visit started from the overlay or the shortcut, or one still open after a reload, shows here.
import "./home.css";
import { useEffect, useRef, useState, type MouseEvent } from "react";
import { ChartContextBar, HomeEmrTools } from "../emr/homeParts";
import type { HomeSectionProps, WorkspaceControls } from "../lib/workspace";
import { Button } from "../components/Button";
import { CompactMicrophoneSelector } from "../components/CompactMicrophoneSelector";
import { LiveTranscript } from "../components/LiveTranscript";
import { OverlayWaves } from "../components/OverlayWaves";
import { copyMarkdownFormatted } from "../lib/notePaste";
import { useAudioLevel } from "../lib/useAudioLevel";
import { RecordingModeSwitch } from "../overlay/OverlayControls";
import { formatDuration } from "../overlay/overlayStatus";
import { runCompanionCommand, useCompanionStore } from "../stores/companionStore";
import { useSettingsStore } from "../stores/settingsStore";
import { useWorkspaceRecordingStore } from "../stores/workspaceRecordingStore";
import { finishWorkspaceRecording, startWorkspaceRecording, useHomeStore, useRecordingBusy } from "./homeRecording";
import { useEmrNotes } from "./emrNotes";
import { RecordingTemplatePicker } from "./RecordingTemplatePicker";
import {
  hintLine,
  primaryLabel,
  recordingStates,
  statusWord,
  todayEyebrow,
  transcriptPlaceholder,
} from "./recordingState";

export const COPY_FAILED_MESSAGE = "Couldn’t copy the transcript.";

// A double click's second click would act on the state the first one just changed.
const singleClick = (action: () => void) => (e: MouseEvent<HTMLButtonElement>) => {
  if (e.detail > 1) return;
  action();
};

// The window stays open for days: the date turns at local midnight, not at the next render.
function useTodayEyebrow(): string {
  const [eyebrow, setEyebrow] = useState(() => todayEyebrow());
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout>;
    const arm = () => {
      const now = new Date();
      const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1);
      timer = setTimeout(() => {
        setEyebrow(todayEyebrow());
        arm();
      }, midnight.getTime() - now.getTime() + 50);
    };
    arm();
    return () => clearTimeout(timer);
  }, []);
  return eyebrow;
}

export function HomeView({ shell, recentNotes, nudge }: HomeSectionProps) {
  const snapshot = useCompanionStore((s) => s.snapshot);
  const pending = useCompanionStore((s) => s.pending);
  const starting = useHomeStore((s) => s.starting);
  const storeTranscript = useWorkspaceRecordingStore((s) => s.transcript);
  const aiScribe = useSettingsStore((s) => s.settings?.ai_scribe_enabled ?? true);
  const privacy = useSettingsStore((s) => s.settings?.privacy_mode_enabled === true);
  const emrNotes = useEmrNotes(null);
  const primaryRef = useRef<HTMLButtonElement>(null);
  const eyebrow = useTodayEyebrow();

  const s = recordingStates(snapshot, starting);
  const live = s.recording && !s.paused;
  const level = useAudioLevel(live, snapshot?.operationId ?? null);
  const transcript = snapshot?.transcript || storeTranscript;

  // The focus stays on the primary button so the visit can be finished from the keyboard.
  const refocus = () => primaryRef.current?.focus({ preventScroll: true });
  const primary = () => {
    if (s.recording) void finishWorkspaceRecording().then(refocus);
    else void startWorkspaceRecording(shell, useHomeStore.getState().shellRecording).then(refocus);
  };
  const copyTranscript = () => {
    copyMarkdownFormatted(transcript).catch(() => shell.setPageMessage(COPY_FAILED_MESSAGE));
  };

  return (
    <div className="home">
      <section className="home-card" aria-label="Recording">
        <header className="home-card__heading">
          {/* Read at every render (the snapshot poll renders each second): the window stays open past midnight. */}
          <p className="home-card__eyebrow">{eyebrow}</p>
          <h2 className="home-card__title">Your day, with less admin.</h2>
          <p className="home-card__lede">Be present. We’ll help with the notes.</p>
        </header>

        <div className="home-card__toolbar">
          <RecordingModeSwitch
            ai={aiScribe}
            disabled={s.busy || pending || !snapshot}
            onChange={(ai) => void runCompanionCommand("set_recording_mode", { aiScribe: ai })}
          />
          <OverlayWaves level={level} recording={live} />
          <span className="home-card__status" role="status" aria-live="polite" data-state={statusWord(s)}>
            {statusWord(s)}
          </span>
          <span className="home-card__duration" role="timer" aria-label="Recording duration">
            {formatDuration(snapshot?.elapsed ?? 0)}
          </span>
        </div>

        <LiveTranscript
          text={transcript}
          view={snapshot?.transcriptView ?? null}
          operationId={snapshot?.operationId ?? null}
          placeholder={transcriptPlaceholder(s)}
        />
        <p className="home-card__hint">{hintLine(s, snapshot?.previewError === true)}</p>

        {!privacy && <ChartContextBar shell={shell} />}

        <footer className="home-card__footer">
          <div className="home-card__choices">
            <CompactMicrophoneSelector snapshot={snapshot} disabled={s.busy || pending} />
            <RecordingTemplatePicker disabled={s.busy || pending || !snapshot} />
          </div>
          <div className="home-card__tools">
            {!privacy && <HomeEmrTools shell={shell} {...emrNotes} />}
            <Button variant="secondary" size="sm" disabled={transcript.trim() === ""} onClick={copyTranscript}>
              Copy transcript
            </Button>
            <Button variant="secondary" size="sm" onClick={() => void runCompanionCommand("use_floating_bar")}>
              Use Overlay
            </Button>
          </div>
          <div className="home-card__actions">
            <Button
              variant="secondary"
              disabled={!s.recording || s.preparing || pending}
              onClick={singleClick(() => void runCompanionCommand("pause_visit", { paused: !s.paused }))}
            >
              {s.paused ? "Resume visit" : "Pause visit"}
            </Button>
            <Button
              ref={primaryRef}
              className="home-card__primary"
              disabled={pending || s.preparing}
              aria-busy={s.preparing || undefined}
              onClick={singleClick(primary)}
            >
              {s.preparing && <span className="spinner" aria-hidden="true" />}
              {primaryLabel(s)}
            </Button>
          </div>
        </footer>
      </section>
      {nudge}
      {recentNotes}
    </div>
  );
}

export function NewRecordingButton({ shell }: { shell: WorkspaceControls }) {
  const busy = useRecordingBusy();
  return (
    <Button
      size="sm"
      disabled={busy}
      onClick={() => void startWorkspaceRecording(shell, useHomeStore.getState().shellRecording)}
    >
      New recording
    </Button>
  );
}
