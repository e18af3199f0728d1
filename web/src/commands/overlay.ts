// The overlay and companion commands (src/commands/overlay.cpp): visit controls, readiness, the
// menu, the snapshot both pages render from ("companion-changed" carries the same record), the
// overlay state and the panel's layout and drag.
import { caller, type ArgsOf, type Command, type NoArgs } from "./call";
import type { AppSettings } from "./settings";
import type { OperationContext } from "./userSession";

export interface TranscriptSegment {
  sequence: number;
  text: string;
  finalized: boolean;
}

export interface TranscriptView {
  operationId: string | null;
  revision: number;
  segments: TranscriptSegment[];
  finalized: boolean;
}

export type CompanionPhase =
  | "generating"
  | "transcribing"
  | "paused"
  | "recording"
  | "sent"
  | "copied"
  | "inserted"
  | "finished"
  | "unavailable"
  | "idle"
  | "starting";

export interface CompanionSnapshot {
  revision: number;
  phase: CompanionPhase;
  /** Seconds recorded. */
  elapsed: number;
  operationId: string | null;
  ready: boolean;
  recordingReady: boolean;
  setupMessage: string | null;
  needsPermissions: boolean;
  visible: boolean;
  systemAudio: boolean;
  captureError: string | null;
  outputError: string | null;
  clipboardReady: boolean;
  transcript: string;
  transcriptView: TranscriptView;
  previewError: boolean;
  activeMicrophone: string | null;
  dictationCommandMode: boolean;
  canUseRaw: boolean;
  /** The settings record as get_settings answers it. */
  settings: AppSettings;
}

export interface OverlayLayout {
  revision: number;
  expanded: boolean;
  /** Logical pixels from the pill's top-left, as of the last expansion. */
  panelLeft: number;
  panelTop: number;
}

export interface OverlayCommands {
  pause_visit: Command<{ paused: boolean; operationId?: string | null }, null>;
  finish_visit: Command<{ operationId?: string | null }, null>;
  start_companion_recording: Command<NoArgs, null>;
  report_recording_error: Command<{ context: OperationContext; message: string }, null>;
  set_recording_mode: Command<{ aiScribe: boolean }, null>;
  set_companion_ready: Command<{ ready: boolean; rehearsing?: boolean | null }, null>;
  open_companion_home: Command<{ section?: string | null }, null>;
  companion_menu: Command<NoArgs, null>;
  /** "Dismiss message": the snapshots stop carrying the current capture and output errors. */
  dismiss_companion_message: Command<NoArgs, null>;
  use_floating_bar: Command<NoArgs, null>;
  get_companion_snapshot: Command<NoArgs, CompanionSnapshot>;
  set_overlay_state: Command<{ state: string }, null>;
  hide_recording_overlay_command: Command<NoArgs, null>;
  get_overlay_layout: Command<NoArgs, OverlayLayout>;
  set_overlay_expanded: Command<{ expanded: boolean }, OverlayLayout>;
  /** Applies only while the layout still has `expectedRevision`. */
  request_overlay_expanded: Command<{ expanded: boolean; expectedRevision: number }, OverlayLayout>;
  start_overlay_drag: Command<NoArgs, null>;
  remember_companion_position: Command<NoArgs, null>;
}

const call = caller<OverlayCommands>();

export const pauseVisit = (args: ArgsOf<OverlayCommands, "pause_visit">) => call("pause_visit", args);
export const finishVisit = (operationId?: string | null) => call("finish_visit", { operationId });
export const startCompanionRecording = () => call("start_companion_recording");
export const reportRecordingError = (args: ArgsOf<OverlayCommands, "report_recording_error">) =>
  call("report_recording_error", args);
export const setRecordingMode = (aiScribe: boolean) => call("set_recording_mode", { aiScribe });
export const setCompanionReady = (args: ArgsOf<OverlayCommands, "set_companion_ready">) =>
  call("set_companion_ready", args);
export const openCompanionHome = (section?: string | null) => call("open_companion_home", { section });
export const companionMenu = () => call("companion_menu");
export const dismissCompanionMessage = () => call("dismiss_companion_message");
export const useFloatingBar = () => call("use_floating_bar");
export const getCompanionSnapshot = () => call("get_companion_snapshot");
export const setOverlayState = (state: string) => call("set_overlay_state", { state });
export const hideRecordingOverlayCommand = () => call("hide_recording_overlay_command");
export const getOverlayLayout = () => call("get_overlay_layout");
export const setOverlayExpanded = (expanded: boolean) => call("set_overlay_expanded", { expanded });
export const requestOverlayExpanded = (args: ArgsOf<OverlayCommands, "request_overlay_expanded">) =>
  call("request_overlay_expanded", args);
export const startOverlayDrag = () => call("start_overlay_drag");
export const rememberCompanionPosition = () => call("remember_companion_position");
