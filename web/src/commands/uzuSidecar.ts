// The on-device note server (src/commands/uzu_sidecar.cpp): privacy mode's availability, the
// server's status, start and stop, its address and secret, a health probe and the note itself.
// Every failure is the command's error; no answer carries success false.
import { caller, type ArgsOf, type Command, type NoArgs } from "./call";

export interface UzuResponse {
  success: true;
  message: string;
  error: null;
}

export interface UzuStatus {
  is_running: boolean;
  model_loaded: boolean;
  model_name: string | null;
  port: number | null;
  error: string | null;
}

/** Read from this object or [model_path, port]. */
export interface StartUzuRequest {
  model_path: string;
  /** Left out or null: a free port is chosen. */
  port?: number | null;
}

export interface UzuSidecarCommands {
  is_privacy_mode_available: Command<NoArgs, boolean>;
  initialize_uzu_sidecar: Command<NoArgs, UzuResponse>;
  get_uzu_status: Command<NoArgs, { success: true; status: UzuStatus }>;
  start_uzu_sidecar: Command<{ request: StartUzuRequest }, UzuResponse>;
  stop_uzu_sidecar: Command<NoArgs, UzuResponse>;
  get_uzu_base_url: Command<NoArgs, string | null>;
  /** The server's shared secret; never log it. */
  get_uzu_auth_token: Command<NoArgs, string | null>;
  check_uzu_health: Command<NoArgs, boolean>;
  generate_uzu_medical_note: Command<
    { transcript: string; templateName?: string | null; templateContent?: string | null; maxTokens?: number | null },
    string
  >;
}

const call = caller<UzuSidecarCommands>();

export const isPrivacyModeAvailable = () => call("is_privacy_mode_available");
export const initializeUzuSidecar = () => call("initialize_uzu_sidecar");
export const getUzuStatus = () => call("get_uzu_status");
export const startUzuSidecar = (request: StartUzuRequest) => call("start_uzu_sidecar", { request });
export const stopUzuSidecar = () => call("stop_uzu_sidecar");
export const getUzuBaseUrl = () => call("get_uzu_base_url");
export const getUzuAuthToken = () => call("get_uzu_auth_token");
export const checkUzuHealth = () => call("check_uzu_health");
export const generateUzuMedicalNote = (args: ArgsOf<UzuSidecarCommands, "generate_uzu_medical_note">) =>
  call("generate_uzu_medical_note", args);
