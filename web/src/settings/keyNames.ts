// Key names as the back end's shortcut parser reads them, from a browser key event: by the
// physical key code when the event has one, else by its key value.

export type OsType = "macos" | "windows" | "linux" | "unknown";

const CODE_NAMES: Record<string, string> = {
  ShiftLeft: "shift",
  ShiftRight: "shift",
  ControlLeft: "ctrl",
  ControlRight: "ctrl",
  CapsLock: "caps lock",
  Tab: "tab",
  Enter: "enter",
  Space: "space",
  Backspace: "backspace",
  Delete: "delete",
  Escape: "esc",
  ArrowUp: "up",
  ArrowDown: "down",
  ArrowLeft: "left",
  ArrowRight: "right",
  Home: "home",
  End: "end",
  PageUp: "page up",
  PageDown: "page down",
  Insert: "insert",
  PrintScreen: "print screen",
  ScrollLock: "scroll lock",
  Pause: "pause",
  ContextMenu: "menu",
  NumLock: "num lock",
  NumpadMultiply: "numpad *",
  NumpadAdd: "numpad +",
  NumpadSubtract: "numpad -",
  NumpadDecimal: "numpad .",
  NumpadDivide: "numpad /",
  Semicolon: ";",
  Equal: "=",
  Comma: ",",
  Minus: "-",
  Period: ".",
  Slash: "/",
  Backquote: "`",
  BracketLeft: "[",
  Backslash: "\\",
  BracketRight: "]",
  Quote: "'",
};

const KEY_NAMES: Record<string, string> = {
  Control: "ctrl",
  Shift: "shift",
  CapsLock: "caps lock",
  ArrowUp: "up",
  ArrowDown: "down",
  ArrowLeft: "left",
  ArrowRight: "right",
  Escape: "esc",
  " ": "space",
};

export function toOsType(value: unknown): OsType {
  return value === "macos" || value === "windows" || value === "linux" ? value : "unknown";
}

function fromCode(code: string, os: OsType): string {
  if (/^F\d+$/.test(code)) return code.toLowerCase();
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1].toLowerCase();
  m = /^Digit(\d)$/.exec(code);
  if (m) return m[1];
  m = /^Numpad(\d)$/.exec(code);
  if (m) return `numpad ${m[1]}`;
  if (code === "AltLeft" || code === "AltRight") return os === "macos" ? "option" : "alt";
  if (code === "MetaLeft" || code === "MetaRight" || code === "OSLeft" || code === "OSRight") {
    return os === "macos" ? "command" : "super";
  }
  return CODE_NAMES[code] ?? code.toLowerCase();
}

function fromKey(key: string, os: OsType): string {
  if (key === "Alt") return os === "macos" ? "option" : "alt";
  if (key === "Meta" || key === "OS") return os === "macos" ? "command" : os === "windows" ? "win" : "super";
  return KEY_NAMES[key] ?? key.toLowerCase();
}

export function keyNameFromEvent(e: Pick<KeyboardEvent, "code" | "key" | "keyCode">, os: OsType): string {
  let name: string;
  if (e.code) name = fromCode(e.code, os);
  else if (e.key) name = fromKey(e.key, os);
  else name = `unknown-${e.keyCode || 0}`;
  const words = name.split(" ");
  if (words.length === 2 && (words[0] === "left" || words[0] === "right")) return words[1];
  return name;
}
