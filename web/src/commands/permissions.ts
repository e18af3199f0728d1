// The permissions of the setup (src/commands/permissions.cpp): the microphone's authorisation,
// Accessibility trust, and the system-audio tap.
import { caller, type ArgsOf, type Command, type NoArgs } from "./call";

export type MicrophonePermissionStatus = "not_determined" | "restricted" | "denied" | "granted" | "unknown";

export interface PermissionsCommands {
  microphone_permission_status: Command<NoArgs, MicrophonePermissionStatus>;
  /** The system's prompt comes up after this answers. */
  request_microphone_permission: Command<NoArgs, null>;
  is_accessibility_trusted: Command<NoArgs, boolean>;
  /** Also brings up the system's prompt. */
  request_accessibility_trust: Command<NoArgs, boolean>;
  /** Checks up to maxAttempts times, delayMs apart; true at the first check that passes. */
  is_accessibility_trusted_with_retry: Command<{ maxAttempts: number; delayMs: number }, boolean>;
  open_accessibility_settings: Command<NoArgs, null>;
  is_system_audio_available: Command<NoArgs, boolean>;
  check_system_audio_permission: Command<NoArgs, boolean>;
  request_system_audio_permission: Command<NoArgs, boolean>;
}

const call = caller<PermissionsCommands>();

export const microphonePermissionStatus = () => call("microphone_permission_status");
export const requestMicrophonePermission = () => call("request_microphone_permission");
export const isAccessibilityTrusted = () => call("is_accessibility_trusted");
export const requestAccessibilityTrust = () => call("request_accessibility_trust");
export const isAccessibilityTrustedWithRetry = (
  args: ArgsOf<PermissionsCommands, "is_accessibility_trusted_with_retry">,
) => call("is_accessibility_trusted_with_retry", args);
export const openAccessibilitySettings = () => call("open_accessibility_settings");
export const isSystemAudioAvailable = () => call("is_system_audio_available");
export const checkSystemAudioPermission = () => call("check_system_audio_permission");
export const requestSystemAudioPermission = () => call("request_system_audio_permission");
