// The Help section: the two modes, the steps from an outside record field to a finished note, the
// user's own shortcut, and short answers, with the walkthrough, the overlay and the permissions
// setup one click away.
import type { WorkspaceControls } from "../lib/workspace";
import { Button } from "../components/Button";
import { ArrowRightIcon, InsertIcon } from "../components/icons";
import { runCompanionCommand } from "../stores/companionStore";
import { isMacPlatform, shortcutLabel } from "../lib/platformWords";
import { useSettingsStore } from "../stores/settingsStore";
import { shortcutProblem, useShortcutStatus, workingBinding } from "../stores/shortcutStatusStore";
import { requestWalkthrough, useRecordingBusy } from "./homeRecording";
import { NO_SHORTCUT_TEXT } from "./practice";

export interface HelpPageProps {
  /** Settings, where another shortcut is chosen. */
  onChooseShortcut?: () => void;
  onOpenSetup(): void;
  onWalkthrough(): void;
}

const MODES = [
  {
    heading: "AI Scribe",
    text: "Record a visit or conversation. When you finish, Corvale transcribes it and creates a structured note using your selected template.",
    note: "Best for consultations, follow-ups, and clinical notes.",
  },
  {
    heading: "Dictation",
    text: "Speak the words you want written. Finish to insert the transcription into the text field you selected—without converting it into a clinical note.",
    note: "Best for short entries, messages, and filling individual EMR fields.",
  },
];

const OVERLAY_STATES: [string, string][] = [
  ["Recording", " means audio is being captured. "],
  ["Paused", " means the same visit is waiting. "],
  ["Transcribing / Preparing note", " means your result is being processed. "],
  ["Inserted", " means insertion was verified; "],
  ["Insertion requested", " means the field could not confirm it. "],
  ["Ready to insert", " means your result is prepared for insertion into your text field."],
];

function KeyboardIcon() {
  return (
    <svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
      <rect x="2" y="6" width="20" height="12" rx="2" />
      <path d="M6 10h.01M10 10h.01M14 10h.01M18 10h.01M7 14h10" strokeLinecap="round" />
    </svg>
  );
}

export function HelpPage({ onOpenSetup, onWalkthrough, onChooseShortcut }: HelpPageProps) {
  const stored = useSettingsStore((s) => s.settings?.bindings?.transcribe?.current_binding);
  const status = useShortcutStatus();
  const working = workingBinding(status, stored);
  // As stored on macOS; in the desktop's key names elsewhere. A shortcut the desktop refused is not offered.
  const shortcut = working ? (isMacPlatform() ? working : shortcutLabel(working)) : NO_SHORTCUT_TEXT;
  const problem = shortcutProblem(status);
  return (
    <div className="help-page">
      <header className="help-page__intro">
        <p className="help-page__eyebrow">YOUR EVERYDAY DICTATION SIDEKICK</p>
        <h2 className="help-page__title">Stay in the conversation.</h2>
        <p className="help-page__lede">
          Use Corvale from your EMR. The small pill shows real audio activity; its controls open beside it when you need them.
        </p>
        <div className="help-page__actions">
          <Button onClick={onWalkthrough}>
            Try the walkthrough <ArrowRightIcon size={16} />
          </Button>
          <Button
            variant="secondary"
            onClick={() => void runCompanionCommand("set_overlay_visibility", { visibility: "always" })}
          >
            <InsertIcon size={16} /> Show Overlay
          </Button>
        </div>
      </header>

      <div className="help-page__modes">
        {MODES.map((m) => (
          <article key={m.heading} className="help-card">
            <h3>{m.heading}</h3>
            <p>{m.text}</p>
            <p className="help-card__note">{m.note}</p>
          </article>
        ))}
      </div>

      <section className="help-page__section" aria-labelledby="help-workflow">
        <h3 id="help-workflow">From your EMR to a finished note</h3>
        <ol className="help-steps">
          <li>
            <h4>Choose a mode</h4>
            <p>
              Switch AI Scribe / Dictation on Home or the idle Overlay. For AI Scribe, choose a template on Home. Turn on call
              audio for a video visit; leave it off for an in-person visit.
            </p>
          </li>
          <li>
            <h4>Select the field, then record</h4>
            <p>
              Click the destination text field in your EMR. Press <strong>{shortcut}</strong> or hover over the logo and click
              Record on the Overlay. Its controls keep your external field as the destination.
            </p>
          </li>
          <li>
            <h4>Pause whenever you need</h4>
            <p>
              Pause stops new microphone and call-audio capture. Your visit, template, transcript, and destination stay
              together. Resume continues that same visit; paused time does not count toward the recording timer.
            </p>
          </li>
          <li>
            <h4>Finish and insert</h4>
            <p>
              Finish ends the visit, even if paused. AI Scribe prepares your note; Dictation prepares your words. External
              recordings insert into the original field when it is still available. Starting from Home instead saves the
              result in My notes.
            </p>
          </li>
        </ol>
      </section>

      <aside className="help-callout">
        <KeyboardIcon />
        <div>
          <p className="help-callout__shortcut">
            Your shortcut: <strong>{shortcut}</strong>
          </p>
          {problem && (
            <div className="help-callout__problem" role="alert">
              <p>{problem}</p>
              {onChooseShortcut && (
                <Button variant="secondary" size="sm" onClick={onChooseShortcut}>
                  Choose another shortcut
                </Button>
              )}
            </div>
          )}
          <p>
            With toggle recording: press to start, press again to finish. While paused, press to resume. In push-to-talk mode,
            hold to record and release to finish; releasing while paused keeps the visit paused.
          </p>
        </div>
      </aside>

      <section className="help-page__section" aria-labelledby="help-details">
        <h3 id="help-details">A few useful details</h3>
        <details className="help-entry">
          <summary>What do the Overlay messages mean?</summary>
          <p>
            {OVERLAY_STATES.map(([name, text]) => (
              <span key={name}>
                <strong>{name}</strong>
                {text}
              </span>
            ))}
          </p>
        </details>
        <details className="help-entry">
          <summary>My field closed or the result wasn’t inserted</summary>
          <p>
            Your note is ready — select your text field and insert it with your usual shortcut. Use Copy Last Scribe in the tray
            to retrieve the last completed result.
          </p>
        </details>
        <details className="help-entry">
          <summary>Hide, move, or bring back the Overlay</summary>
          <p>
            The pill starts near the right edge, a quarter-screen above the bottom. Drag it anywhere; its position is
            remembered. Hover to open controls, and move away to close the panel—recording continues. Audio waves indicate real
            input while recording and stop when paused. Use Show Overlay in the tray, Help, or Home to restore it. Settings →
            Appearance has visibility and Reset position controls.
          </p>
        </details>
        <details className="help-entry">
          <summary>Finish, pause, and discard are different</summary>
          <p>
            Pause keeps the visit open. Finish processes it. Discard current recording in the Overlay menu cancels it. Finish or
            discard an active visit before quitting or changing recording modes.
          </p>
        </details>
        <details className="help-entry">
          <summary>Microphone, call audio, and permissions</summary>
          <p>
            Microphone captures your voice and people in the room. Call audio adds the other side of a video call — it records
            audio only, never your screen, and {isMacPlatform() ? "requires macOS 14.2 or later" : "needs a PulseAudio or PipeWire sound server"}.{" "}
            {isMacPlatform() ? "Accessibility" : "The desktop’s accessibility support"} enables insertion into other apps.
          </p>
          <Button variant="secondary" size="sm" onClick={onOpenSetup}>
            Manage permissions
          </Button>
        </details>
        <details className="help-entry">
          <summary>Advanced live insertion</summary>
          <p>
            Quick-mode Dictation uses insertion after finishing. Advanced live insertion, if enabled in Settings, inserts words
            progressively. Previously captured speech may finish processing after you pause; new paused audio is not captured.
          </p>
        </details>
      </section>
    </div>
  );
}

/** The shell's Help section: the walkthrough through Home's rules, the setup through the shell. */
export function HelpSection({ shell }: { shell: WorkspaceControls }) {
  const busy = useRecordingBusy();
  return (
    <HelpPage
      onOpenSetup={shell.openSetup}
      onWalkthrough={() => requestWalkthrough(shell, busy)}
      onChooseShortcut={shell.openShortcutSettings}
    />
  );
}
