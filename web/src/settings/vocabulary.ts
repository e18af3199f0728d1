// The rules of the personal dictionary and the voice macros, as the rows apply them before they
// hand the whole new list to the settings store.
import type { DictationMacro } from "../commands/settings";
import { MAX_CUSTOM_WORDS } from "../stores/settingsStore";

export { MAX_CUSTOM_WORDS };
export const MAX_WORD_LENGTH = 120;
export const MAX_MACROS = 100;

export const MEDICAL_SPECIALTIES = [
  "general",
  "cardiology",
  "oncology",
  "neurology",
  "gastroenterology",
  "pulmonology",
  "endocrinology",
  "psychiatry",
  "orthopedics",
  "pediatrics",
  "dermatology",
  "obgyn",
  "anesthesiology",
  "emergency",
  "nephrology",
  "urology",
  "ophthalmology",
  "ent",
  "rheumatology",
] as const;

export function specialtyLabel(key: string): string {
  if (key === "general") return "General / Family medicine";
  if (key === "obgyn") return "OB/GYN";
  if (key === "ent") return "ENT";
  return key.charAt(0).toUpperCase() + key.slice(1);
}

// Control characters, "/" and ":" make a word unusable for the recogniser's vocabulary.
// eslint-disable-next-line no-control-regex
const FORBIDDEN = /[\u0000-\u001f/:]/;

/** Whether the "Add" button may add this input. */
export function canAddWordInput(input: string, storedCount: number): boolean {
  const trimmed = input.trim();
  return trimmed !== "" && !FORBIDDEN.test(input) && trimmed.length <= MAX_WORD_LENGTH && storedCount < MAX_CUSTOM_WORDS;
}

/** The stored words followed by what the input adds, or null when it adds nothing. */
export function addCustomWords(stored: readonly string[], input: string): string[] | null {
  const parts = input
    .split(",")
    .map((p) => p.trim().replace(/\s+/g, " ").replace(/[<>"'&]/g, ""))
    .filter((p) => p.length >= 1 && p.length <= MAX_WORD_LENGTH && !FORBIDDEN.test(p));
  if (parts.length === 0) return null;
  const taken = new Set(stored.map((w) => w.toLowerCase()));
  const accepted: string[] = [];
  for (const part of parts) {
    const key = part.toLowerCase();
    if (taken.has(key) || stored.length + accepted.length >= MAX_CUSTOM_WORDS) continue;
    taken.add(key);
    accepted.push(part);
  }
  return accepted.length > 0 ? [...stored, ...accepted] : null;
}

/** The new macro, or null when the trigger or replacement is blank or the list is full. */
export function newMacro(
  existing: readonly DictationMacro[],
  triggerInput: string,
  replacement: string,
  now = Date.now(),
): DictationMacro | null {
  const trigger = triggerInput.trim();
  if (!trigger || !replacement.trim() || existing.length >= MAX_MACROS) return null;
  return { id: `custom-${now}`, trigger, replacement, enabled: true, noLeadingSpace: /^[,.;:!?\n]/.test(replacement) };
}

export const isBuiltinMacro = (m: DictationMacro) => m.id.startsWith("builtin-");
export const shownReplacement = (replacement: string) => replacement.replace(/\n/g, "↵");
