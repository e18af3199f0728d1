// The main window's side of the EMR bridge: Smart Pull (scan the open record window, have the web
// back end extract the chart, keep it as chart context for the next cloud note, and tell the
// overlay at each step) and the two halves of Smart Push (a plan of which section goes into which
// field, then the push of the fills the clinician kept). Both refuse in privacy mode, as the back
// end does. Failure texts:
//   "Sign in to use Smart Pull."
//   "Smart Pull is disabled while Privacy Mode is on."
//   "Smart Pull and Smart Push are disabled while Privacy Mode is on."   (the scan)
//   "Smart Push is disabled while Privacy Mode is on."
//   "No readable chart text was found in {app}. Bring the patient chart window into view and try again."
// The extraction and mapping requests never fail an operation: the visible text and the local
// mapping take over.
import {
  captureEmrSnapshot as captureEmrSnapshotCommand,
  notifyEmrContextStatus as notifyEmrContextStatusCommand,
  pushEmrFields,
  type EmrContextStatus,
  type EmrFieldFill,
  type EmrPushResult,
  type EmrWindowSnapshot,
} from "../commands/emr";
import { displayError } from "../lib/accessibility";
import { apiUrl, authorizedFetch } from "../lib/authorizedFetch";
import { errorText } from "../lib/errorText";
import { useAuthStore } from "../stores/authStore";
import { useChartContextStore, type PulledChartContext } from "../stores/chartContextStore";
import { useSettingsStore } from "../stores/settingsStore";
import {
  mapNoteToFieldsLocally,
  requestAiFieldMapping,
  splitNoteSections,
  type NoteSection,
  type ProposedFill,
} from "./noteSections";

export const SCAN_PRIVACY_TEXT = "Smart Pull and Smart Push are disabled while Privacy Mode is on.";
export const PULL_SIGNED_OUT_TEXT = "Sign in to use Smart Pull.";
export const PULL_PRIVACY_TEXT = "Smart Pull is disabled while Privacy Mode is on.";
export const PUSH_PRIVACY_TEXT = "Smart Push is disabled while Privacy Mode is on.";
export const SMART_PULL_PATH = "/api/smart-pull";
const PAGE_TEXT_LIMIT = 20_000;
const FALLBACK_CONTENT_LIMIT = 6_000;
const SLUG_LIMIT = 60;

export const noReadableTextMessage = (appName: string) =>
  `No readable chart text was found in ${appName}. Bring the patient chart window into view and try again.`;

export interface SmartPushPlan {
  mode: "fields" | "guided";
  snapshot: EmrWindowSnapshot;
  fills: ProposedFill[];
  sections: NoteSection[];
  mappingSource: "guided" | "single_field" | "ai" | "local";
}

/** No settings read yet counts as off. */
export const privacyModeOn = () => useSettingsStore.getState().settings?.privacy_mode_enabled === true;

const escapeRegExp = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
const NOISE_SUFFIX = /\s+-\s+(?:high memory usage|memory usage|audio playing)\b.*$/i;
const BROWSER_SUFFIX = /\s+-\s+(?:google chrome|microsoft edge|safari|firefox|arc|brave)(?:\s+-.*)?$/i;

/** A window title for display: without tab noise, the application's name or the browser's. */
export function cleanWindowTitle(title: string | null | undefined, appName?: string | null): string {
  let text = (title ?? "").replace(/\s+/g, " ").trim();
  if (text === "") return "";
  text = text.replace(NOISE_SUFFIX, "");
  if (appName) text = text.replace(new RegExp(`\\s+-\\s+${escapeRegExp(appName)}(?:\\s+-.*)?$`, "i"), "");
  text = text.replace(BROWSER_SUFFIX, "").trim();
  if (appName && text.toLowerCase() === appName.toLowerCase()) return "";
  return text;
}

/** The frontmost record window, scanned; refused in privacy mode. */
export async function captureEmrSnapshot(): Promise<EmrWindowSnapshot> {
  if (privacyModeOn()) throw new Error(SCAN_PRIVACY_TEXT);
  return captureEmrSnapshotCommand();
}

/** Tells the overlay how Smart Pull goes; a failure is of no interest to the caller. */
export async function notifyEmrContextStatus(status: EmrContextStatus): Promise<void> {
  try {
    await notifyEmrContextStatusCommand({
      attached: status.attached,
      label: status.label,
      pulling: status.pulling,
      error: status.error,
    });
  } catch {
    // The overlay may be closed; the pull goes on.
  }
}

/** First `limit` characters (code points, so no surrogate half is left at the cut). */
const firstChars = (text: string, limit: number) => {
  if (text.length <= limit) return text;
  return Array.from(text).slice(0, limit).join("");
};

function slug(text: string): string {
  const s = text
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, SLUG_LIMIT);
  return s || "window";
}

const filledFields = (snapshot: EmrWindowSnapshot) => snapshot.fields.filter((f) => f.currentValue.trim() !== "");

/** The scan as the page the extraction reads: title, visible text and filled fields. */
export function buildSmartPullPage(snapshot: EmrWindowSnapshot): { pageContent: string; pageUrl: string } {
  const parts: string[] = [];
  if (snapshot.windowTitle !== "") parts.push(`Window: ${snapshot.appName} - ${snapshot.windowTitle}`);
  const visible = snapshot.visibleText.trim();
  if (visible !== "") parts.push(visible);
  const filled = filledFields(snapshot);
  if (filled.length > 0) {
    parts.push(["Form Fields:", ...filled.map((f) => `${f.label}: ${f.currentValue.trim()}`)].join("\n"));
  }
  const text = firstChars(parts.join("\n\n"), PAGE_TEXT_LIMIT);
  const escaped = text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  return {
    pageContent: `<html><body><pre>${escaped}</pre></body></html>`,
    pageUrl: `desktop://${slug(snapshot.appName)}/${slug(snapshot.windowTitle)}`,
  };
}

const contextLabel = (context: PulledChartContext) =>
  cleanWindowTitle(context.windowTitle, context.appName) || context.appName;

/** The extracted chart text, or null when the back end gave none (or failed). */
async function extractChart(snapshot: EmrWindowSnapshot): Promise<string | null> {
  try {
    const reply = await authorizedFetch(await apiUrl(SMART_PULL_PATH), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ ...buildSmartPullPage(snapshot), forceRefresh: true }),
    });
    if (!reply.ok) return null;
    const answer = (await reply.json()) as { success?: unknown; extractedContent?: unknown } | null;
    if (answer?.success !== true) return null;
    const content = typeof answer.extractedContent === "string" ? answer.extractedContent.trim() : "";
    return content !== "" && content.toUpperCase() !== "N/A" ? content : null;
  } catch {
    return null;
  }
}

/** Pulls the chart of `given` (the overlay's scan) or of a fresh scan, and attaches it. */
export async function smartPull(given?: EmrWindowSnapshot | null): Promise<PulledChartContext> {
  const uid = useAuthStore.getState().user?.uid;
  if (!uid) throw new Error(PULL_SIGNED_OUT_TEXT);
  if (privacyModeOn()) throw new Error(PULL_PRIVACY_TEXT);
  const store = useChartContextStore.getState();
  store.setPulling(true);
  store.setError(null);
  const before = useChartContextStore.getState().attached;
  void notifyEmrContextStatus({ attached: before !== null, label: before ? contextLabel(before) : null, pulling: true, error: null });
  try {
    const snapshot = given ?? (await captureEmrSnapshot());
    if (snapshot.visibleText.trim() === "" && filledFields(snapshot).length === 0) {
      throw new Error(noReadableTextMessage(snapshot.appName));
    }
    const content = (await extractChart(snapshot)) ?? firstChars(snapshot.visibleText.trim(), FALLBACK_CONTENT_LIMIT);
    const context: PulledChartContext = {
      content,
      appName: snapshot.appName,
      windowTitle: cleanWindowTitle(snapshot.windowTitle, snapshot.appName) || snapshot.appName,
      capturedAt: Date.now(),
      ownerUid: uid,
    };
    useChartContextStore.getState().setAttached(context);
    void notifyEmrContextStatus({ attached: true, label: context.windowTitle, pulling: false, error: null });
    return context;
  } catch (error) {
    const message = errorText(error);
    useChartContextStore.getState().setError(message);
    void notifyEmrContextStatus({
      attached: useChartContextStore.getState().attached !== null,
      label: null,
      pulling: false,
      error: displayError(message),
    });
    throw error;
  } finally {
    useChartContextStore.getState().setPulling(false);
  }
}

/** Which section goes into which field of `given` (or of a fresh scan). */
export async function prepareSmartPush(
  noteContent: string,
  noteTitle: string,
  given?: EmrWindowSnapshot | null,
): Promise<SmartPushPlan> {
  if (privacyModeOn()) throw new Error(PUSH_PRIVACY_TEXT);
  const snapshot = given ?? (await captureEmrSnapshot());
  const sections = splitNoteSections(noteContent);
  const writable = snapshot.fields.filter((f) => f.writable);
  if (writable.length === 0) return { mode: "guided", snapshot, fills: [], sections, mappingSource: "guided" };
  if (writable.length === 1) {
    return { mode: "fields", snapshot, fills: mapNoteToFieldsLocally(noteContent, writable), sections, mappingSource: "single_field" };
  }
  const mapped = await requestAiFieldMapping(noteContent, noteTitle, snapshot, writable);
  if (mapped.length > 0) return { mode: "fields", snapshot, fills: mapped, sections, mappingSource: "ai" };
  return { mode: "fields", snapshot, fills: mapNoteToFieldsLocally(noteContent, writable), sections, mappingSource: "local" };
}

export const isPushable = (fill: ProposedFill) => fill.selected && fill.proposedValue.trim() !== "";

/** Pushes the kept fills into the live window the snapshot was taken of. */
export async function pushProposedFills(
  snapshot: EmrWindowSnapshot,
  fills: ProposedFill[],
  richTextEnabled: boolean,
): Promise<EmrPushResult> {
  if (privacyModeOn()) throw new Error(PUSH_PRIVACY_TEXT);
  const items: EmrFieldFill[] = fills.filter(isPushable).map((f) => ({
    fieldId: f.fieldId,
    value: f.proposedValue,
    richText: richTextEnabled && f.isMultiline,
    replaceExisting: f.replaceExisting,
  }));
  if (items.length === 0) return { filledCount: 0, failedCount: 0, abortedReason: null, results: [] };
  // The title as scanned: the back end's guard compares it with the live window.
  return pushEmrFields({ snapshotId: snapshot.snapshotId, expectedWindowTitle: snapshot.windowTitle, fills: items });
}
