// What Home shows of the EMR bridge: the "Smart Pull" and "Smart Push" tools, the chart-context
// bar with its review dialog, and the overlay's two requests (a pull runs here; a push opens the
// Smart Push panel on the note Home names). All of it is hidden in privacy mode. Failures go to
// the shell's page message without the Accessibility prefix.
import "./emr.css";
import { useEffect, useRef, useState } from "react";
import type { HomeEmrProps, WorkspaceControls, WorkspaceNote } from "../lib/workspace";
import { listenGuarded, type UnlistenFn } from "../events/socket";
import type { EmrWindowSnapshot } from "../commands/emr";
import { Button } from "../components/Button";
import { CloseIcon, PullIcon, PushIcon } from "../components/icons";
import { ModalFrame } from "../components/ModalFrame";
import { displayError } from "../lib/accessibility";
import { useChartContextStore } from "../stores/chartContextStore";
import { useSettingsStore } from "../stores/settingsStore";
import { cleanWindowTitle, smartPull } from "./emrActions";
import { SmartPushPanel, useRichTextEnabled } from "./SmartPushPanel";

export const NO_PUSH_TARGET_TEXT = "Record and generate a note first, then use Smart Push.";
export const CHART_CONTEXT_EXPLANATION =
  "Included automatically with your next cloud note generation. Edit or trim anything before recording.";

const usePrivacyMode = () => useSettingsStore((s) => s.settings?.privacy_mode_enabled === true);

const noteText = (note: WorkspaceNote, key: "title" | "content") => (typeof note[key] === "string" ? (note[key] as string) : "");

/** A pull whose failure becomes the page message. */
function pullInto(shell: WorkspaceControls, snapshot?: EmrWindowSnapshot) {
  smartPull(snapshot).catch((failure) => shell.setPageMessage(displayError(failure)));
}

function NotePushPanel({ note, snapshot, onClose }: { note: WorkspaceNote; snapshot: EmrWindowSnapshot | null; onClose(): void }) {
  const richText = useRichTextEnabled();
  return (
    <SmartPushPanel noteTitle={noteText(note, "title")} noteContent={noteText(note, "content")} richTextEnabled={richText}
      preCapturedSnapshot={snapshot} onClose={onClose} />
  );
}

export function HomeEmrTools({ shell, latestNote }: HomeEmrProps) {
  const privacy = usePrivacyMode();
  const pulling = useChartContextStore((s) => s.pulling);
  // The note is kept as it was when the panel opened: a newer note must not swap it mid-review.
  const [pushing, setPushing] = useState<WorkspaceNote | null>(null);
  useEffect(() => {
    if (privacy) setPushing(null);
  }, [privacy]);
  if (privacy) return null;
  const title = latestNote ? noteText(latestNote, "title") : "";
  return (
    <>
      <Button variant="secondary" size="sm" className="emr-tool" disabled={pulling}
        onClick={() => {
          shell.setPageMessage(null);
          pullInto(shell);
        }}>
        {pulling ? (
          <>
            <span className="spinner" aria-hidden="true" /> Pulling…
          </>
        ) : (
          <>
            <PullIcon size={14} /> Smart Pull
          </>
        )}
      </Button>
      <Button variant="secondary" size="sm" className="emr-tool" disabled={!latestNote}
        title={latestNote ? `Smart Push "${title}" into your open EMR` : "Generate a note first to Smart Push"}
        onClick={() => latestNote && setPushing(latestNote)}>
        <PushIcon size={14} /> Smart Push
      </Button>
      {pushing && <NotePushPanel note={pushing} snapshot={null} onClose={() => setPushing(null)} />}
    </>
  );
}

export function ChartContextBar({ shell }: { shell: WorkspaceControls }) {
  const privacy = usePrivacyMode();
  const context = useChartContextStore((s) => s.attached);
  const [reviewing, setReviewing] = useState(false);
  const shown = !privacy && context !== null && context.ownerUid === shell.uid;
  useEffect(() => {
    if (!shown) setReviewing(false);
  }, [shown]);
  if (!shown) return null;

  const title = cleanWindowTitle(context.windowTitle, context.appName);
  const clear = () => {
    useChartContextStore.getState().clear();
    setReviewing(false);
  };
  return (
    <>
      <div className="chart-context-bar" title={title ? `${context.appName} - ${title}` : context.appName}>
        <span className="chart-context-bar__text">
          Chart context: <strong>{context.appName}</strong>
          {title && ` · ${title}`}
        </span>
        <Button variant="secondary" size="sm" onClick={() => setReviewing(true)}>
          Review
        </Button>
        <Button variant="secondary" size="sm" onClick={clear}>
          Clear
        </Button>
      </div>
      {reviewing && (
        <ModalFrame label="Pulled chart context" onClose={() => setReviewing(false)}>
          <div className="chart-context-dialog">
            <header className="smart-push__header">
              <h2 className="smart-push__heading">Pulled chart context</h2>
              <button type="button" className="icon-button" aria-label="Close chart context" title="Close chart context"
                onClick={() => setReviewing(false)}>
                <CloseIcon size={16} />
              </button>
            </header>
            <p className="chart-context-dialog__source">
              Source: {context.appName}
              {context.windowTitle !== context.appName && ` · ${context.windowTitle}`}
            </p>
            <p className="chart-context-dialog__explain">{CHART_CONTEXT_EXPLANATION}</p>
            <textarea className="cv-input chart-context-dialog__text" rows={10} aria-label="Pulled chart context text"
              value={context.content}
              onChange={(e) => useChartContextStore.getState().setAttached({ ...context, content: e.target.value })} />
            <footer className="smart-push__footer">
              <Button variant="secondary" onClick={clear}>
                Clear context
              </Button>
              <Button onClick={() => setReviewing(false)}>Done</Button>
            </footer>
          </div>
        </ModalFrame>
      )}
    </>
  );
}

/** A scan the back end emitted: the fields the page reads must be there. */
function isSnapshot(payload: unknown): payload is EmrWindowSnapshot {
  const p = payload as Partial<EmrWindowSnapshot> | null;
  return (
    typeof p === "object" && p !== null && typeof p.snapshotId === "string" && typeof p.appName === "string" &&
    typeof p.windowTitle === "string" && typeof p.visibleText === "string" && Array.isArray(p.fields)
  );
}

export function EmrOverlayRequests({ shell, pushTarget }: HomeEmrProps) {
  const privacy = usePrivacyMode();
  const [request, setRequest] = useState<{ note: WorkspaceNote; snapshot: EmrWindowSnapshot } | null>(null);
  const latest = useRef({ shell, pushTarget });
  latest.current = { shell, pushTarget };
  useEffect(() => {
    if (privacy) setRequest(null);
  }, [privacy]);

  useEffect(() => {
    let stopped = false;
    const unlisten: UnlistenFn[] = [];
    listenGuarded<unknown>(
      "emr-overlay-pull-requested",
      (e) => {
        if (isSnapshot(e.payload)) pullInto(latest.current.shell, e.payload);
      },
      () => stopped,
      (fn) => unlisten.push(fn),
    );
    listenGuarded<unknown>(
      "emr-overlay-push-requested",
      (e) => {
        if (!isSnapshot(e.payload)) return;
        const { shell: controls, pushTarget: note } = latest.current;
        if (!note) controls.setPageMessage(NO_PUSH_TARGET_TEXT);
        else setRequest({ note, snapshot: e.payload });
      },
      () => stopped,
      (fn) => unlisten.push(fn),
    );
    return () => {
      stopped = true;
      for (const fn of unlisten) fn();
    };
  }, [shell.uid]);

  if (privacy || !request) return null;
  return <NotePushPanel note={request.note} snapshot={request.snapshot} onClose={() => setRequest(null)} />;
}
