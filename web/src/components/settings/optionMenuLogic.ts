// The option menu's pure rules: ranking of search results and placement beside its trigger.

export interface Option {
  value: string;
  label: string;
  description?: string;
  group?: string;
  useCount?: number;
  id?: string;
}

export type MenuVariant = "default" | "template";

const uses = (o: Option) => o.useCount ?? 0;

export function scoreOption(option: Option, query: string): number {
  const label = option.label.toLowerCase();
  if (label === query) return 1000;
  if (label.startsWith(query)) return 500;
  if (label.split(/[\s\-_()]+/).some((w) => w.length > 0 && w.startsWith(query))) return 200;
  if (label.includes(query)) return 100;
  if ((option.description ?? "").toLowerCase().includes(query)) return 50;
  return 0;
}

/** The options to list for a search text, in the order shown. */
export function rankOptions(options: readonly Option[], search: string): Option[] {
  const q = search.trim().toLowerCase();
  if (!q) {
    // Array.prototype.sort is stable: the given order breaks the remaining ties.
    return [...options].sort((a, b) => {
      const ua = a.group === "user" ? 1 : 0;
      const ub = b.group === "user" ? 1 : 0;
      return ub - ua || uses(b) - uses(a);
    });
  }
  return options
    .map((o) => ({ o, s: scoreOption(o, q) }))
    .filter((x) => x.s > 0)
    .sort((a, b) => b.s - a.s || uses(b.o) - uses(a.o))
    .map((x) => x.o);
}

export interface Rect {
  top: number;
  bottom: number;
  left: number;
  width: number;
}

export interface Placement {
  upward: boolean;
  top?: number; // px from the window's top (downward)
  bottom?: number; // px from the window's bottom (upward)
  left: number;
  width: number;
  maxHeight: number;
}

const MARGIN = 10;
const GAP = 6;

export function computePlacement(trigger: Rect, windowWidth: number, windowHeight: number, variant: MenuVariant): Placement {
  const below = windowHeight - trigger.bottom - MARGIN;
  const above = trigger.top - MARGIN;
  const threshold = variant === "template" ? 240 : 180;
  const upward = below < threshold && above > below;
  const minWidth = variant === "template" ? 280 : 190;
  const width = Math.min(Math.max(trigger.width, minWidth), windowWidth - 2 * MARGIN);
  const left = Math.max(MARGIN, Math.min(trigger.left, windowWidth - MARGIN - width));
  const maxHeight = Math.min(340, Math.max(80, (upward ? above : below) - GAP));
  return upward
    ? { upward, bottom: windowHeight - trigger.top + GAP, left, width, maxHeight }
    : { upward, top: trigger.bottom + GAP, left, width, maxHeight };
}

/** The early choice made as the menu opens, before the menu has been measured. */
export function opensUpwardEarly(trigger: Rect, windowHeight: number): boolean {
  return windowHeight - trigger.bottom < 260 && trigger.top > 300;
}

/** The option that an arrow, Home or End key moves the focus to. */
export function nextFocus(key: string, current: number, count: number): number {
  if (count === 0) return -1;
  switch (key) {
    case "Home":
      return 0;
    case "End":
      return count - 1;
    case "ArrowDown":
      return current < 0 || current >= count - 1 ? 0 : current + 1;
    case "ArrowUp":
      return current <= 0 ? count - 1 : current - 1;
    default:
      return current;
  }
}
