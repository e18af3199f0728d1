// Which part of a finished note goes into which field of the clinician's record window: the note
// cut into titled sections, clinical heading synonyms, two measures of how well a field label
// fits a section title, the local matching, and the web back end's matching with the reader of
// its answer. Everything is plain computation except `requestAiFieldMapping`, which never fails
// (an empty answer makes the caller fall back to the local matching).
import type { EmrField, EmrWindowSnapshot } from "../commands/emr";
import { apiUrl, authorizedFetch } from "../lib/authorizedFetch";

export interface NoteSection {
  /** "section_" and the 0-based index. */
  id: string;
  title: string;
  content: string;
}

/** One field's proposed content, as the Smart Push panel edits it. */
export interface ProposedFill {
  fieldId: string;
  label: string;
  currentValue: string;
  proposedValue: string;
  selected: boolean;
  /** An empty field is filled; a filled one is appended to. */
  replaceExisting: boolean;
  isMultiline: boolean;
}

/** Groups of heading names; a group's index is its category. Compared as written. */
export const SECTION_SYNONYMS: readonly (readonly string[])[] = [
  ["chief complaint", "cc", "reason for visit", "presenting complaint", "visit reason"],
  ["history of present illness", "hpi", "subjective", "history", "present illness"],
  ["review of systems", "ros"],
  ["past medical history", "pmh", "medical history"],
  ["medications", "meds", "current medications", "prescriptions"],
  ["allergies", "drug allergies"],
  ["vitals", "vital signs"],
  ["physical exam", "physical examination", "objective", "exam", "pe"],
  ["assessment", "impression", "diagnosis", "diagnoses", "problem list"],
  ["plan", "treatment plan", "treatment", "follow up", "follow-up", "recommendations", "next steps"],
  ["assessment and plan", "assessment & plan", "a&p", "ap"],
  ["summary", "clinical summary", "note", "progress note", "encounter note", "visit note"],
];

export const WHOLE_NOTE_TITLE = "Clinical Note";
const UNTITLED_HEADING = "Section";

const MARKDOWN_HEADING = /^#{1,4}\s+(.+?)\s*#*$/;
const BOLD_LABEL = /^\*\*([A-Za-z][A-Za-z0-9 &/'()-]{1,48}?)(?::)?\*\*\s*:?\s*(.*)$/;
const PLAIN_LABEL = /^([A-Z][A-Za-z &/'()-]{1,36}):\s*(.*)$/;

export function splitNoteSections(note: string): NoteSection[] {
  const trimmed = note.trim();
  if (trimmed === "") return [];
  const sections: NoteSection[] = [];
  let title = WHOLE_NOTE_TITLE;
  let buffer: string[] = [];
  const close = () => {
    const content = buffer.join("\n").trim();
    if (content !== "") sections.push({ id: `section_${sections.length}`, title, content });
    buffer = [];
  };
  const startLabelled = (label: string, rest: string) => {
    close();
    title = label.trim();
    if (rest.trim() !== "") buffer.push(rest.trim());
  };

  for (const line of trimmed.split(/\r?\n/)) {
    const heading = MARKDOWN_HEADING.exec(line);
    if (heading) {
      close();
      title = heading[1].replace(/[*_`:]+/g, "").trim() || UNTITLED_HEADING;
      continue;
    }
    const bold = BOLD_LABEL.exec(line);
    if (bold) {
      startLabelled(bold[1], bold[2]);
      continue;
    }
    const plain = PLAIN_LABEL.exec(line);
    if (plain && isKnownHeading(plain[1])) {
      startLabelled(plain[1], plain[2]);
      continue;
    }
    buffer.push(line);
  }
  close();
  return sections.length > 0 ? sections : [{ id: "section_0", title: WHOLE_NOTE_TITLE, content: trimmed }];
}

export function normalizeHeading(text: string): string {
  return text
    .toLowerCase()
    .replace(/[^a-z0-9& ]+/g, " ")
    .replace(/\s+/g, " ")
    .trim();
}

export function isKnownHeading(text: string): boolean {
  const t = normalizeHeading(text);
  return SECTION_SYNONYMS.some((group) => group.some((e) => t === e || t.startsWith(`${e} `)));
}

/** The first category whose entry equals, contains or is contained in the heading; -1 for none. */
export function headingCategory(text: string): number {
  const t = normalizeHeading(text);
  return SECTION_SYNONYMS.findIndex((group) => group.some((e) => t === e || t.includes(e) || e.includes(t)));
}

function headingWords(text: string): Set<string> {
  return new Set(
    normalizeHeading(text)
      .split(" ")
      .filter((w) => w.length > 1),
  );
}

/** Shared words over the larger word set (one-letter words do not count). */
export function headingWordOverlap(a: string, b: string): number {
  const wa = headingWords(a);
  const wb = headingWords(b);
  if (wa.size === 0 || wb.size === 0) return 0;
  let shared = 0;
  for (const w of wa) if (wb.has(w)) shared += 1;
  return shared / Math.max(wa.size, wb.size);
}

const SAME_CATEGORY_SCORE = 0.95;
const MATCH_THRESHOLD = 0.45;

function proposal(field: EmrField, value: string): ProposedFill {
  return {
    fieldId: field.id,
    label: field.label,
    currentValue: field.currentValue,
    proposedValue: value,
    selected: true,
    replaceExisting: field.currentValue.trim() === "",
    isMultiline: field.isMultiline,
  };
}

export function mapNoteToFieldsLocally(note: string, fields: EmrField[]): ProposedFill[] {
  const writable = fields.filter((f) => f.writable);
  if (writable.length === 0) return [];
  const whole = note.trim();
  if (writable.length === 1) return [proposal(writable[0], whole)];

  const sections = splitNoteSections(note);
  const used = new Set<number>();
  const fills: ProposedFill[] = [];
  for (const field of writable) {
    const category = headingCategory(field.label);
    let best = -1;
    let bestScore = 0;
    sections.forEach((section, index) => {
      if (used.has(index)) return;
      let score = headingWordOverlap(field.label, section.title);
      if (category !== -1 && headingCategory(section.title) === category) score = Math.max(score, SAME_CATEGORY_SCORE);
      if (best === -1 || score > bestScore) {
        best = index;
        bestScore = score;
      }
    });
    if (best !== -1 && bestScore >= MATCH_THRESHOLD) {
      used.add(best);
      fills.push(proposal(field, sections[best].content));
    }
  }
  if (fills.length > 0) return fills;
  const target = writable.find((f) => f.isMultiline) ?? writable[0];
  return [proposal(target, whole)];
}

export const FIELD_MAPPING_PATH = "/api/chat/generate/inplace?stream=true";
const MAPPING_INSTRUCTIONS =
  "Map the provided completed clinical note accurately into the matching EMR fields using pasteTextIntoField. Do not invent clinical facts. Only fill fields that clearly match content present in the note.";

export function fieldMappingRequestBody(note: string, noteTitle: string, snapshot: EmrWindowSnapshot, fields: EmrField[]) {
  return {
    prompt: {
      id: "desktop-smart-push",
      name: noteTitle.trim() !== "" ? noteTitle : "EMR Smart Push",
      additionalInfo: MAPPING_INSTRUCTIONS,
      sections: [
        {
          name: snapshot.windowTitle || snapshot.appName || "EMR Form",
          fields: fields.map((f) => ({ name: f.label, type: "text", selector: `#${f.id}` })),
        },
      ],
    },
    conversation: {
      medicalContext: {
        transcript: { chunks: [{ text: note, timestamp: 0 }], language: "en", translating: false },
        additionalContext: [{ content: `Target EMR application: ${snapshot.appName} (${snapshot.windowTitle})` }],
      },
    },
  };
}

/** The web back end's mapping of the note onto the fields; no fills on any failure. */
export async function requestAiFieldMapping(
  note: string,
  noteTitle: string,
  snapshot: EmrWindowSnapshot,
  fields: EmrField[],
): Promise<ProposedFill[]> {
  try {
    const reply = await authorizedFetch(await apiUrl(FIELD_MAPPING_PATH), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(fieldMappingRequestBody(note, noteTitle, snapshot, fields)),
    });
    if (!reply.ok) return [];
    return parseFieldMappingLines(await reply.text(), fields);
  } catch {
    return [];
  }
}

const FILL_OPERATIONS = new Set(["pasteTextIntoField", "pasteNumberIntoField", "pasteDateIntoField"]);

function asText(value: unknown): string {
  if (typeof value === "string") return value;
  if (typeof value === "number" || typeof value === "boolean") return String(value);
  return JSON.stringify(value) ?? "";
}

const present = (value: unknown) => value !== undefined && value !== null;

/** One JSON object a line; lines of other shapes or operations are skipped; a later line wins. */
export function parseFieldMappingLines(text: string, fields: EmrField[]): ProposedFill[] {
  const bySelector = new Map<string, EmrField>();
  for (const f of fields) {
    bySelector.set(f.id, f);
    bySelector.set(`#${f.id}`, f);
  }
  const proposed = new Map<string, ProposedFill>();
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    if (line === "") continue;
    let parsed: unknown;
    try {
      parsed = JSON.parse(line);
    } catch {
      continue;
    }
    if (typeof parsed !== "object" || parsed === null) continue;
    const { operation, params } = parsed as { operation?: unknown; params?: unknown };
    if (typeof operation !== "string" || !FILL_OPERATIONS.has(operation)) continue;
    if (typeof params !== "object" || params === null) continue;
    const p = params as Record<string, unknown>;
    const selector = typeof p.selector === "string" ? p.selector.trim() : "";
    const field = bySelector.get(selector) ?? bySelector.get(selector.replace(/^#/, ""));
    if (!field) continue;
    const value = (
      present(p.content) ? asText(p.content) : present(p.value) ? asText(p.value) : present(p.date) ? asText(p.date) : ""
    ).trim();
    if (value === "") continue;
    proposed.set(field.id, proposal(field, value));
  }
  return fields.flatMap((f) => proposed.get(f.id) ?? []);
}
