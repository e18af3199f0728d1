// The recording card's template picker: the user's, the built-in and the shared templates merged
// by name into one list, the stored choice selected by name, and a choice sent to the back end,
// which stores it for every later AI Scribe recording.
import { useMemo } from "react";
import { OptionMenu } from "../components/settings/OptionMenu";
import type { Option } from "../components/settings/optionMenuLogic";
import { runCompanionCommand } from "../stores/companionStore";
import { usePromptsStore, type TemplateEntry } from "../stores/promptsStore";
import { useSettingsStore } from "../stores/settingsStore";

export const DEFAULT_TEMPLATE = "SOAP Note (Standard)";
export const PICKER_BUSY_TITLE = "Finish this visit to change the template.";

export type TemplateGroup = "user" | "default" | "public";

export interface TemplateChoice extends Option {
  id: string;
  group: TemplateGroup;
}

const keyOf = (name: string) => name.trim().toLowerCase();

/** The three lists as one: user first, then built-in, then shared; the first of a name wins. */
export function mergeTemplateChoices(lists: Record<TemplateGroup, readonly TemplateEntry[]>): TemplateChoice[] {
  const seen = new Set<string>();
  const choices: TemplateChoice[] = [];
  for (const group of ["user", "default", "public"] as const) {
    for (const t of lists[group]) {
      if (typeof t.name !== "string" || t.name.trim() === "") continue;
      const key = keyOf(t.name);
      if (seen.has(key)) continue;
      seen.add(key);
      choices.push({
        id: `${group}:${t.id}`,
        value: t.name,
        label: t.name.trim(),
        group,
        description: t.description,
        useCount: t.useCount,
      });
    }
  }
  return choices;
}

/** The value to select: the choice matching the stored name, else the stored name itself. */
export function selectedTemplate(stored: string | null | undefined, choices: readonly TemplateChoice[]): string {
  const name = stored && stored.trim() !== "" ? stored : DEFAULT_TEMPLATE;
  return choices.find((c) => keyOf(c.value) === keyOf(name))?.value ?? name;
}

export function templatePlaceholder(selected: string, loading: boolean, error: string | null, choices: readonly TemplateChoice[]): string {
  if (loading) return "Loading templates…";
  if (error && choices.length === 0) return "Templates unavailable";
  return `${selected} (unavailable)`;
}

export function RecordingTemplatePicker({ disabled = false }: { disabled?: boolean }) {
  const aiScribe = useSettingsStore((s) => s.settings?.ai_scribe_enabled ?? true);
  const stored = useSettingsStore((s) => s.settings?.ai_scribe_default_template);
  const userPrompts = usePromptsStore((s) => s.userPrompts);
  const defaultPrompts = usePromptsStore((s) => s.defaultPrompts);
  const publicPrompts = usePromptsStore((s) => s.publicPrompts);
  const loading = usePromptsStore((s) => s.loading);
  const error = usePromptsStore((s) => s.error);
  const choices = useMemo(
    () => mergeTemplateChoices({ user: userPrompts, default: defaultPrompts, public: publicPrompts }),
    [userPrompts, defaultPrompts, publicPrompts],
  );
  if (!aiScribe) return null;
  const selected = selectedTemplate(stored, choices);
  return (
    <div className="home-template-picker" title={disabled ? PICKER_BUSY_TITLE : undefined}>
      <OptionMenu
        options={choices}
        selectedValue={selected}
        onSelect={(template) => void runCompanionCommand("change_ai_scribe_default_template_setting", { template })}
        placeholder={templatePlaceholder(selected, loading, error, choices)}
        disabled={disabled || loading || choices.length === 0}
        searchable
        label="Recording template"
        variant="template"
        title={disabled ? PICKER_BUSY_TITLE : undefined}
      />
    </div>
  );
}
