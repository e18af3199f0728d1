// The AI Scribe template menu's options: the user's templates, then the default ones, then the
// public ones, each id once, labels without a trailing copy counter.
import type { Option } from "../components/settings/optionMenuLogic";

export interface TemplateLike {
  id?: unknown;
  name?: unknown;
  description?: unknown;
  useCount?: unknown;
}

export const DEFAULT_TEMPLATE_NAME = "SOAP Note (Standard)";

export const templateLabel = (name: string) => name.replace(/ \(\d+\)\s*$/, "");

export function templateOptions(
  user: readonly TemplateLike[],
  defaults: readonly TemplateLike[],
  publicOnes: readonly TemplateLike[],
): Option[] {
  const taken = new Set<string>();
  const out: Option[] = [];
  const walk = (list: readonly TemplateLike[], group: string) => {
    for (const t of list) {
      if (typeof t.name !== "string" || !t.name) continue;
      const id = String(t.id ?? "");
      if (taken.has(id)) continue;
      taken.add(id);
      out.push({
        id,
        value: t.name,
        label: templateLabel(t.name),
        group,
        description: typeof t.description === "string" ? t.description : undefined,
        useCount: typeof t.useCount === "number" ? t.useCount : 0,
      });
    }
  };
  walk(user, "user");
  walk(defaults, "default");
  walk(publicOnes, "public");
  return out;
}
