// Smart Pull and Smart Push (src/commands/emr.cpp): scan another application's window for its
// fields, fill them, the overlay's two buttons (which hand the snapshot to the main window as
// "emr-overlay-pull-requested" and "emr-overlay-push-requested") and the relay by which the main
// window tells the overlay how Smart Pull goes ("emr-context-status").
import { caller, type ArgsOf, type Command, type NoArgs } from "./call";

export interface EmrField {
  id: string;
  label: string;
  role: string;
  currentValue: string;
  writable: boolean;
  isMultiline: boolean;
}

export interface EmrWindowSnapshot {
  snapshotId: string;
  appName: string;
  windowTitle: string;
  pid: number;
  visibleText: string;
  fields: EmrField[];
  capturedAtMs: number;
}

/** Read from this object or [fieldId, value, richText?, replaceExisting?]. */
export interface EmrFieldFill {
  fieldId: string;
  value: string;
  /** Default false. */
  richText?: boolean;
  /** Default true. */
  replaceExisting?: boolean;
}

export interface EmrFillItemResult {
  fieldId: string;
  label: string;
  status: "filled" | "pasted" | "failed" | "skipped";
  method: "ax_value" | "clipboard_paste" | "none";
  error: string | null;
}

export interface EmrPushResult {
  filledCount: number;
  failedCount: number;
  abortedReason: string | null;
  results: EmrFillItemResult[];
}

/** The payload of "emr-context-status". */
export interface EmrContextStatus {
  attached: boolean;
  label: string | null;
  pulling: boolean;
  error: string | null;
}

export interface EmrCommands {
  capture_emr_snapshot: Command<NoArgs, EmrWindowSnapshot>;
  push_emr_fields: Command<
    { snapshotId: string; expectedWindowTitle: string; fills: EmrFieldFill[] },
    EmrPushResult
  >;
  request_overlay_smart_pull: Command<NoArgs, EmrWindowSnapshot>;
  request_overlay_smart_push: Command<NoArgs, EmrWindowSnapshot>;
  /** Every key is required; label and error may be null. */
  notify_emr_context_status: Command<EmrContextStatus, null>;
}

const call = caller<EmrCommands>();

export const captureEmrSnapshot = () => call("capture_emr_snapshot");
export const pushEmrFields = (args: ArgsOf<EmrCommands, "push_emr_fields">) => call("push_emr_fields", args);
export const requestOverlaySmartPull = () => call("request_overlay_smart_pull");
export const requestOverlaySmartPush = () => call("request_overlay_smart_push");
export const notifyEmrContextStatus = (status: EmrContextStatus) => call("notify_emr_context_status", status);
