import { beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn();
vi.mock("../bridge/invoke", () => ({ invoke: (...a: unknown[]) => invoke(...a) }));
vi.mock("../lib/nativeHttp", () => ({ getBackendOrigin: async () => "https://backend.test" }));

import type { EmrField, EmrWindowSnapshot } from "../commands/emr";
import { MemoryDocumentStore } from "../identity/documentStore";
import { installIdentity } from "../identity/identity";
import { FakeAuth, FakeUser } from "../testing/fakeAuth";
import {
  headingCategory,
  headingWordOverlap,
  isKnownHeading,
  mapNoteToFieldsLocally,
  parseFieldMappingLines,
  requestAiFieldMapping,
  splitNoteSections,
} from "./noteSections";

const field = (id: number, label: string, over: Partial<EmrField> = {}): EmrField => ({
  id: `cv_field_${id}`,
  label,
  role: "AXTextField",
  currentValue: "",
  writable: true,
  isMultiline: false,
  ...over,
});

const sections = (note: string) => splitNoteSections(note).map(({ title, content }) => [title, content]);

describe("splitNoteSections", () => {
  it.each([
    ["two known plain labels", "Chief Complaint: cough\nHPI: three days", [["Chief Complaint", "cough"], ["HPI", "three days"]]],
    ["an unknown label stays text", "Plan: rest\nPatient: Jane Doe", [["Plan", "rest\nPatient: Jane Doe"]]],
    ["a Markdown heading loses its colon", "## Assessment:\nStable", [["Assessment", "Stable"]]],
    ["bold label, colon inside", "**Plan:** rest and fluids", [["Plan", "rest and fluids"]]],
    ["bold label, colon after", "**Plan**: rest and fluids", [["Plan", "rest and fluids"]]],
    ["no headings", "  Feels better.\r\nNo fever.  ", [["Clinical Note", "Feels better.\nNo fever."]]],
    ["text before the first heading", "Seen today.\n# Plan\nRest", [["Clinical Note", "Seen today."], ["Plan", "Rest"]]],
    ["a heading without text gives no section", "## Vitals\n## Plan ##\nRest", [["Plan", "Rest"]]],
    ["a heading of marks only", "### **::**\nBody", [["Section", "Body"]]],
    ["five hashes are text", "##### Deep\nBody", [["Clinical Note", "##### Deep\nBody"]]],
    ["a known label starts a longer one", "Plan of care: walk daily", [["Plan of care", "walk daily"]]],
  ])("%s", (_name, note, expected) => {
    expect(sections(note)).toEqual(expected);
  });

  it("numbers the sections and answers none for a blank note", () => {
    expect(splitNoteSections("# A\nx\n# B\ny").map((s) => s.id)).toEqual(["section_0", "section_1"]);
    expect(splitNoteSections(" \n ")).toEqual([]);
  });
});

describe("heading measures", () => {
  it.each([
    ["Chief Complaint", true, 0],
    ["HPI", true, 1],
    ["Assessment and Plan", true, 8], // the first category that contains it wins
    ["A&P", true, 10],
    ["Visit Summary", false, 11],
    ["Patient", false, -1],
    ["", false, 0],
  ])("%s: known %s, category %d", (heading, known, category) => {
    expect(isKnownHeading(heading)).toBe(known);
    expect(headingCategory(heading)).toBe(category);
  });

  it("counts shared words of two letters or more over the larger set", () => {
    expect(headingWordOverlap("Reason for Visit", "Visit Summary")).toBeCloseTo(1 / 3);
    expect(headingWordOverlap("Plan (A)", "plan")).toBe(1);
    expect(headingWordOverlap("A", "Plan")).toBe(0);
  });
});

describe("mapNoteToFieldsLocally", () => {
  const proposals = (note: string, fields: EmrField[]) =>
    mapNoteToFieldsLocally(note, fields).map((f) => [f.label, f.proposedValue]);

  it("takes a same-category section over a closer word match", () => {
    const note = "Chief Complaint: cough\n## Visit Summary\nDoing well";
    expect(proposals(note, [field(0, "Reason for Visit"), field(1, "Medications")])).toEqual([["Reason for Visit", "cough"]]);
  });

  it("gives each section to one field, the first in the snapshot", () => {
    const note = "Chief Complaint: cough\nPlan: rest";
    expect(proposals(note, [field(0, "Plan"), field(1, "Treatment Plan"), field(2, "Chief Complaint")])).toEqual([
      ["Plan", "rest"],
      ["Chief Complaint", "cough"],
    ]);
  });

  it("proposes nothing under 0.45, and then the whole note to the first multiline field", () => {
    const note = "## Alpha Beta Zeta Eta Theta\nfirst\n## Other\nsecond";
    expect(headingWordOverlap("Alpha Beta Gamma Delta Epsilon", "Alpha Beta Zeta Eta Theta")).toBe(0.4);
    const fields = [field(0, "Alpha Beta Gamma Delta Epsilon"), field(1, "Free text", { isMultiline: true })];
    expect(proposals(note, fields)).toEqual([["Free text", note]]);
    expect(proposals(note, [field(0, "Alpha Beta Gamma Delta Epsilon"), field(1, "Nothing alike")])).toEqual([
      ["Alpha Beta Gamma Delta Epsilon", note],
    ]);
  });

  it("sets replaceExisting from the field's value and proposes for one field the whole note", () => {
    const [fill] = mapNoteToFieldsLocally(" Plan: rest ", [field(3, "Anything", { currentValue: " old " })]);
    expect(fill).toEqual({
      fieldId: "cv_field_3", label: "Anything", currentValue: " old ", proposedValue: "Plan: rest",
      selected: true, replaceExisting: false, isMultiline: false,
    });
    expect(mapNoteToFieldsLocally("x", [field(0, "A", { writable: false })])).toEqual([]);
  });
});

describe("parseFieldMappingLines", () => {
  const fields = [field(0, "Chief Complaint"), field(1, "Plan", { currentValue: "old" }), field(2, "Weight")];
  const line = (operation: string, params: Record<string, unknown>) => JSON.stringify({ operation, params });

  it("reads the three operations, either selector form, and lets a later line win", () => {
    const text = [
      line("pasteTextIntoField", { selector: "#cv_field_1", content: "first" }),
      "data: not json",
      line("clickElement", { selector: "#cv_field_0", content: "ignored" }),
      line("pasteNumberIntoField", { selector: " cv_field_2 ", value: 72.5 }),
      "",
      line("pasteDateIntoField", { selector: "##cv_field_0", date: "2026-12-17" }),
      line("pasteTextIntoField", { selector: "#cv_field_1", content: "  second  " }),
      line("pasteTextIntoField", { selector: "#cv_field_9", content: "no such field" }),
      line("pasteTextIntoField", { selector: "#cv_field_2", content: "   " }),
    ].join("\r\n");
    expect(parseFieldMappingLines(text, fields).map((f) => [f.fieldId, f.proposedValue, f.replaceExisting])).toEqual([
      ["cv_field_0", "2026-12-17", true],
      ["cv_field_1", "second", false],
      ["cv_field_2", "72.5", true],
    ]);
  });
});

describe("requestAiFieldMapping", () => {
  const snapshot: EmrWindowSnapshot = {
    snapshotId: "s1", appName: "Chart App", windowTitle: "Patient A - Chart App", pid: 7, visibleText: "",
    fields: [], capturedAtMs: 1,
  };
  let auth: FakeAuth;
  beforeEach(() => {
    invoke.mockReset();
    auth = new FakeAuth();
    auth.currentUser = new FakeUser("u1");
    installIdentity({ auth, db: new MemoryDocumentStore() });
  });

  it("sends the form and reads the answer's lines", async () => {
    invoke.mockResolvedValue([200, JSON.stringify({ operation: "pasteTextIntoField", params: { selector: "#cv_field_1", content: "rest" } })]);
    const fills = await requestAiFieldMapping("Plan: rest", "", snapshot, [field(0, "CC"), field(1, "Plan")]);
    expect(fills.map((f) => f.proposedValue)).toEqual(["rest"]);
    const [cmd, args] = invoke.mock.calls[0] as [string, { method: string; url: string; body: string }];
    expect([cmd, args.method, args.url]).toEqual([
      "native_http_request", "POST", "https://backend.test/api/chat/generate/inplace?stream=true",
    ]);
    expect(JSON.parse(args.body)).toEqual({
      prompt: {
        id: "desktop-smart-push",
        name: "EMR Smart Push",
        additionalInfo:
          "Map the provided completed clinical note accurately into the matching EMR fields using pasteTextIntoField. Do not invent clinical facts. Only fill fields that clearly match content present in the note.",
        sections: [{
          name: "Patient A - Chart App",
          fields: [
            { name: "CC", type: "text", selector: "#cv_field_0" },
            { name: "Plan", type: "text", selector: "#cv_field_1" },
          ],
        }],
      },
      conversation: {
        medicalContext: {
          transcript: { chunks: [{ text: "Plan: rest", timestamp: 0 }], language: "en", translating: false },
          additionalContext: [{ content: "Target EMR application: Chart App (Patient A - Chart App)" }],
        },
      },
    });
  });

  it.each([
    ["a refusal", () => invoke.mockResolvedValue([500, "boom"])],
    ["a transport failure", () => invoke.mockRejectedValue(new Error("offline"))],
    ["nobody signed in", () => (auth.currentUser = null)],
  ])("answers no fills on %s", async (_name, arrange) => {
    arrange();
    await expect(requestAiFieldMapping("Plan: rest", "Visit", snapshot, [field(0, "Plan")])).resolves.toEqual([]);
  });
});
