// The Smart Push dialog: it scans the clinician's record window (or takes the overlay's scan),
// proposes a section of the note for each field, lets every proposal be reviewed and edited,
// pushes the kept ones and shows each field's outcome. A window that exposes no writable fields
// gets a guided copy of the note, section by section. Its plan, edits and result go when it
// closes; a newer scan's answer replaces an older one's.
import "./emr.css";
import { useCallback, useEffect, useRef, useState } from "react";
import type { EmrPushResult, EmrWindowSnapshot } from "../commands/emr";
import { Button } from "../components/Button";
import { CheckIcon, CloseIcon, CopyIcon, RefreshIcon, WarningIcon } from "../components/icons";
import { ModalFrame } from "../components/ModalFrame";
import { displayError } from "../lib/accessibility";
import { errorText } from "../lib/errorText";
import { copyMarkdownFormatted } from "../lib/notePaste";
import { useSettingsStore } from "../stores/settingsStore";
import { OPEN_PERMISSIONS_EVENT } from "../lib/workspace";
import { cleanWindowTitle, isPushable, prepareSmartPush, pushProposedFills, type SmartPushPlan } from "./emrActions";
import type { ProposedFill } from "./noteSections";

export const COPY_SECTION_FAILED_TEXT = "Could not copy this section. Please try again.";
/** Anywhere in an error: the scan or push needs the Accessibility permission. */
const ACCESSIBILITY_MARK = "ACCESSIBILITY_NOT_GRANTED";
export const SCANNING_TEXT = "Scanning your open EMR window and matching note sections...";

export interface SmartPushPanelProps {
  noteTitle: string;
  noteContent: string;
  /** The setting rich_text_enabled (true when unset). */
  richTextEnabled: boolean;
  /** The overlay's scan; null scans afresh. */
  preCapturedSnapshot?: EmrWindowSnapshot | null;
  onClose(): void;
}

/** The setting rich_text_enabled, true when unset. */
export const useRichTextEnabled = () => useSettingsStore((s) => s.settings?.rich_text_enabled !== false);

const fieldsWord = (n: number) => (n === 1 ? "field" : "fields");

export function pushSummary(result: EmrPushResult, appName: string): string {
  const skipped = result.failedCount > 0 ? ` (${result.failedCount} skipped)` : "";
  return `${result.filledCount} ${fieldsWord(result.filledCount)} filled in ${appName}${skipped}.`;
}

/** Asked before text that already landed in a field goes into it again. */
export const pushAgainText = (appName: string) =>
  `This text was already pushed into ${appName}. Push it again?`;

/** What the push button says while the fields are as they were pushed. */
export const pushedText = (n: number) => `Pushed ${n} ${fieldsWord(n)}`;

const landedKey = (fieldId: string, value: string) => `${fieldId}\n${value}`;

export const noFieldsText = (appName: string) =>
  `No writable accessibility fields were exposed by ${appName} (common in Citrix, RDP, or custom canvases). Copy each section in order and paste directly into your EMR.`;

/** After a push every card says what became of it; a fill that was not sent was skipped. */
function fillOutcome(result: EmrPushResult | null, fieldId: string): { text: string; good: boolean } | null {
  if (!result) return null;
  const item = result.results.find((r) => r.fieldId === fieldId);
  if (item?.status === "filled") return { text: "Filled", good: true };
  if (item?.status === "pasted") return { text: "Pasted", good: true };
  return { text: item?.error || "Skipped", good: false };
}

export function SmartPushPanel({ noteTitle, noteContent, richTextEnabled, preCapturedSnapshot = null, onClose }: SmartPushPanelProps) {
  const [loading, setLoading] = useState(true);
  const [pushing, setPushing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [plan, setPlan] = useState<SmartPushPlan | null>(null);
  const [fills, setFills] = useState<ProposedFill[]>([]);
  const [view, setView] = useState<"fields" | "guided">("fields");
  const [result, setResult] = useState<EmrPushResult | null>(null);
  const [copied, setCopied] = useState<ReadonlySet<string>>(new Set());
  const [current, setCurrent] = useState<string | null>(null);
  // The fields landed by the last push, while nothing was changed since: the button rests on it.
  const [pushedAs, setPushedAs] = useState<number | null>(null);
  // Every field and text that landed while the panel is open, rescans included: the same text
  // again takes a second choice (an append would write it twice).
  const landed = useRef(new Set<string>());
  // Only the newest scan may change the panel; none after it closed.
  const loadSeq = useRef(0);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      loadSeq.current += 1;
    };
  }, []);

  const load = useCallback(
    async (snapshot: EmrWindowSnapshot | null) => {
      const seq = ++loadSeq.current;
      setLoading(true);
      setError(null);
      setResult(null);
      setPushedAs(null);
      try {
        const next = await prepareSmartPush(noteContent, noteTitle, snapshot);
        if (seq !== loadSeq.current) return;
        setPlan(next);
        setFills(next.fills);
        setView(next.mode === "guided" ? "guided" : "fields");
        setCopied(new Set());
        setCurrent(next.sections[0]?.id ?? null);
      } catch (failure) {
        if (seq === loadSeq.current) setError(errorText(failure));
      } finally {
        if (seq === loadSeq.current) setLoading(false);
      }
    },
    [noteContent, noteTitle],
  );

  useEffect(() => {
    void load(preCapturedSnapshot);
  }, [load, preCapturedSnapshot]);

  const pushable = fills.filter(isPushable).length;

  const push = async () => {
    if (!plan || pushable === 0 || pushing || pushedAs !== null) return;
    const sent = fills.filter(isPushable);
    if (sent.some((f) => landed.current.has(landedKey(f.fieldId, f.proposedValue))) && !window.confirm(pushAgainText(appName)))
      return;
    setPushing(true);
    setError(null);
    try {
      const outcome = await pushProposedFills(plan.snapshot, fills, richTextEnabled);
      for (const item of outcome.results) {
        const fill = sent.find((f) => f.fieldId === item.fieldId);
        if (fill && (item.status === "filled" || item.status === "pasted")) landed.current.add(landedKey(fill.fieldId, fill.proposedValue));
      }
      if (mounted.current) {
        setResult(outcome);
        setPushedAs(outcome.filledCount > 0 ? outcome.filledCount : null);
      }
    } catch (failure) {
      if (mounted.current) setError(errorText(failure));
    } finally {
      if (mounted.current) setPushing(false);
    }
  };

  const copySection = async (id: string) => {
    if (!plan) return;
    const index = plan.sections.findIndex((s) => s.id === id);
    if (index === -1) return;
    try {
      await copyMarkdownFormatted(plan.sections[index].content);
      if (!mounted.current) return;
      setCopied((before) => new Set(before).add(id));
      const next = plan.sections[index + 1];
      if (next) setCurrent(next.id);
    } catch {
      if (mounted.current) setError(COPY_SECTION_FAILED_TEXT);
    }
  };

  const edit = (fieldId: string, change: Partial<ProposedFill>) => {
    setPushedAs(null);
    setFills((before) => before.map((f) => (f.fieldId === fieldId ? { ...f, ...change } : f)));
  };
  const switchView = (next: "fields" | "guided") => {
    if (next !== view) setPushedAs(null);
    setView(next);
  };

  const openSetup = () => {
    onClose();
    window.dispatchEvent(new Event(OPEN_PERMISSIONS_EVENT));
  };

  const appName = plan?.snapshot.appName ?? "";
  const cleanedTitle = plan ? cleanWindowTitle(plan.snapshot.windowTitle, appName) : "";
  const showFields = view === "fields" && fills.length > 0;

  return (
    <ModalFrame label="Smart Push to EMR" onClose={onClose}>
      <div className="smart-push">
        <header className="smart-push__header">
          <div className="smart-push__heading">
            <h2>Smart Push</h2>
            {plan && (
              <p className="smart-push__target" title={cleanedTitle ? `${appName} - ${cleanedTitle}` : appName}>
                Target: <strong>{appName}</strong>
                {cleanedTitle && ` · ${cleanedTitle}`}
              </p>
            )}
          </div>
          <Button variant="secondary" size="sm" className="smart-push__rescan" disabled={loading || pushing}
            onClick={() => void load(null)}>
            <span className={loading ? "smart-push__spin" : undefined}>
              <RefreshIcon size={14} />
            </span>
            Rescan
          </Button>
          <button type="button" className="icon-button" aria-label="Close Smart Push" title="Close Smart Push" onClick={onClose}>
            <CloseIcon size={16} />
          </button>
        </header>

        {error && (
          <div className="smart-push__alert smart-push__alert--error" role="alert">
            <span>{displayError(error)}</span>
            {error.includes(ACCESSIBILITY_MARK) ? (
              <Button variant="secondary" size="sm" onClick={openSetup}>
                Open setup
              </Button>
            ) : (
              <Button variant="secondary" size="sm" disabled={loading || pushing} onClick={() => void load(null)}>
                Try again
              </Button>
            )}
          </div>
        )}

        {result?.abortedReason && (
          <div className="smart-push__alert smart-push__alert--warning" role="alert">
            <WarningIcon size={16} />
            <span>{result.abortedReason}</span>
          </div>
        )}
        {result && !result.abortedReason && (
          <p className="smart-push__status" role="status">
            {pushSummary(result, appName)}
          </p>
        )}

        {loading && (
          <p className="smart-push__loading" role="status">
            <span className="spinner" aria-hidden="true" /> {SCANNING_TEXT}
          </p>
        )}

        {plan && !loading && (
          <>
            {plan.fills.length > 0 && plan.sections.length > 0 && (
              <div className="smart-push__modes">
                <div className="notes-filter" role="tablist" aria-label="Push mode">
                  <button type="button" role="tab" className="notes-filter__option" aria-selected={view === "fields"}
                    onClick={() => switchView("fields")}>
                    Detected fields ({plan.fills.length})
                  </button>
                  <button type="button" role="tab" className="notes-filter__option" aria-selected={view === "guided"}
                    onClick={() => switchView("guided")}>
                    Guided paste ({plan.sections.length})
                  </button>
                </div>
                <span className="smart-push__hint">Review each field before pushing.</span>
              </div>
            )}

            {showFields ? (
              <ul className="smart-push__cards">
                {fills.map((fill) => {
                  const outcome = fillOutcome(result, fill.fieldId);
                  const hasText = fill.currentValue.trim() !== "";
                  return (
                    <li key={fill.fieldId} className={`smart-push__card${fill.selected ? "" : " smart-push__card--off"}`}>
                      <div className="smart-push__card-head">
                        <label className="smart-push__pick">
                          <input type="checkbox" checked={fill.selected} disabled={pushing}
                            onChange={() => edit(fill.fieldId, { selected: !fill.selected })} />
                          <strong>{fill.label}</strong>
                        </label>
                        {outcome && (
                          <span className={`smart-push__outcome smart-push__outcome--${outcome.good ? "good" : "bad"}`}>
                            {outcome.good && <CheckIcon size={13} />} {outcome.text}
                          </span>
                        )}
                      </div>
                      {hasText && (
                        <div className="smart-push__existing">
                          <span className="smart-push__existing-text" title={fill.currentValue}>
                            Has text: {fill.currentValue}
                          </span>
                          <div className="notes-filter" role="group" aria-label={`When ${fill.label} has text`}>
                            <button type="button" className="notes-filter__option" aria-pressed={fill.replaceExisting}
                              disabled={pushing} onClick={() => edit(fill.fieldId, { replaceExisting: true })}>
                              Replace
                            </button>
                            <button type="button" className="notes-filter__option" aria-pressed={!fill.replaceExisting}
                              disabled={pushing} onClick={() => edit(fill.fieldId, { replaceExisting: false })}>
                              Append
                            </button>
                          </div>
                        </div>
                      )}
                      <textarea className="cv-input smart-push__value" rows={fill.isMultiline ? 4 : 2}
                        aria-label={`Content for ${fill.label}`} value={fill.proposedValue}
                        disabled={!fill.selected || pushing}
                        onChange={(e) => edit(fill.fieldId, { proposedValue: e.target.value })} />
                    </li>
                  );
                })}
              </ul>
            ) : (
              <div className="smart-push__guided">
                {plan.mode === "guided" && <p className="smart-push__explain">{noFieldsText(appName)}</p>}
                <ol className="smart-push__cards">
                  {plan.sections.map((section, i) => {
                    const done = copied.has(section.id);
                    const isCurrent = current === section.id;
                    return (
                      <li key={section.id} aria-current={isCurrent ? "step" : undefined}
                        className={`smart-push__card${isCurrent ? " smart-push__card--current" : ""}${done ? " smart-push__card--copied" : ""}`}>
                        <div className="smart-push__card-head">
                          <strong>
                            {i + 1}. {section.title}
                          </strong>
                          <Button variant={isCurrent && !done ? "primary" : "secondary"} size="sm"
                            className="smart-push__copy" onClick={() => void copySection(section.id)}>
                            {done ? (
                              <>
                                <CheckIcon size={13} /> Copied
                              </>
                            ) : (
                              <>
                                <CopyIcon size={13} /> Copy section
                              </>
                            )}
                          </Button>
                        </div>
                        <p className="smart-push__preview">{section.content}</p>
                      </li>
                    );
                  })}
                </ol>
              </div>
            )}
          </>
        )}

        <footer className="smart-push__footer">
          <Button variant="secondary" onClick={onClose}>
            {result ? "Done" : "Cancel"}
          </Button>
          {showFields && (
            <Button disabled={loading || pushing || pushable === 0 || pushedAs !== null} onClick={() => void push()}>
              {pushing ? (
                <>
                  <span className="spinner" aria-hidden="true" /> Pushing...
                </>
              ) : pushedAs !== null ? (
                pushedText(pushedAs)
              ) : (
                `Push ${pushable} ${fieldsWord(pushable)}`
              )}
            </Button>
          )}
        </footer>
      </div>
    </ModalFrame>
  );
}
