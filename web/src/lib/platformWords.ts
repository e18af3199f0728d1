// The words the pages use for things the operating system owns: key names, the permission rows'
// settings, call audio's requirement and the keychain. macOS (and a platform not yet known) keeps
// the product's own wording; on Linux the same places name what a Linux desktop has.
import { platformName } from "./platform";

export const isMacPlatform = (platform: string = platformName()) => platform === "macos";
export const isLinuxPlatform = (platform: string = platformName()) => platform === "linux";

const LINUX_KEY_WORDS: Record<string, string> = {
  ctrl: "Ctrl",
  control: "Ctrl",
  alt: "Alt",
  option: "Alt",
  shift: "Shift",
  super: "Super",
  command: "Super",
  cmd: "Super",
  meta: "Super",
  win: "Super",
  windows: "Super",
  esc: "Esc",
  escape: "Esc",
  space: "Space",
  enter: "Enter",
  return: "Enter",
  tab: "Tab",
  backspace: "Backspace",
  delete: "Delete",
  del: "Delete",
  insert: "Insert",
  up: "Up",
  down: "Down",
  left: "Left",
  right: "Right",
  home: "Home",
  end: "End",
};

function linuxKeyWord(token: string): string {
  const key = token.trim();
  const lower = key.toLowerCase();
  if (LINUX_KEY_WORDS[lower]) return LINUX_KEY_WORDS[lower];
  if (/^f\d{1,2}$/.test(lower)) return lower.toUpperCase();
  if (key.length === 1) return key.toUpperCase();
  // "page up", "caps lock", "numpad 5": each word capitalised.
  return lower.replace(/(^|\s)(\S)/g, (_, space: string, c: string) => space + c.toUpperCase());
}

/**
 * A binding text as the clinician reads it. On macOS every whole word "alt" becomes "Option"
 * and the plus signs get a blank on each side; elsewhere each key takes its Linux name
 * ("ctrl+alt+space" is "Ctrl + Alt + Space").
 */
export function shortcutLabel(binding: string, platform: string = platformName()): string {
  if (isMacPlatform(platform)) return binding.replace(/\balt\b/gi, "Option").replace(/\+/g, " + ");
  if (!isLinuxPlatform(platform)) return binding.replace(/\+/g, " + ");
  return binding
    .split("+")
    .map((token) => linuxKeyWord(token))
    .join(" + ");
}

/** The key hint of the notes search. */
export const searchKeyHint = (platform: string = platformName()) => (isLinuxPlatform(platform) ? "Ctrl K" : "⌘ K");

export interface PermissionRowWords {
  microphoneDetail: string;
  accessibilityDetail: string;
  /** Under the accessibility row while it is not allowed, after the clinician acted on it. */
  accessibilityInstruction: string;
}

export function permissionRowWords(platform: string = platformName()): PermissionRowWords {
  if (!isLinuxPlatform(platform))
    return {
      microphoneDetail: "Microphone access in Privacy & Security.",
      accessibilityDetail: "Accessibility access in Privacy & Security.",
      accessibilityInstruction: "Turn on Corvale. If it’s missing, use + and select Corvale in Applications.",
    };
  return {
    microphoneDetail: "Microphone input from your sound server (PulseAudio or PipeWire).",
    accessibilityDetail: "The desktop’s accessibility support, which lets Corvale reach other apps’ text fields.",
    accessibilityInstruction: "Turn on “Assistive technologies” in your desktop’s accessibility settings.",
  };
}

/** Why call audio cannot be recorded on this machine. */
export function callAudioRequirement(platform: string = platformName()): string {
  return isLinuxPlatform(platform)
    ? "Call audio needs a PulseAudio or PipeWire sound server."
    : "Call audio requires macOS 14.2 or later.";
}

/** The short form on the Home card. */
export function callAudioRequirementShort(platform: string = platformName()): string {
  return isLinuxPlatform(platform) ? "Needs PulseAudio or PipeWire" : "Requires macOS 14.2+";
}

/** Where the keys of the local notes are kept. */
export function keychainName(platform: string = platformName()): string {
  if (isLinuxPlatform(platform)) return "the Secret Service keyring";
  return "macOS Keychain, Windows Credential Manager";
}
