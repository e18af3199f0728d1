// A companion snapshot for the page tests: an idle, ready companion unless told otherwise.
import type { CompanionSnapshot } from "../commands/overlay";
import { idleSnapshot } from "../stores/companionStore";

export function snapshotOf(over: Partial<CompanionSnapshot> = {}): CompanionSnapshot {
  return idleSnapshot({ revision: 1, settings: { ai_scribe_enabled: true } as CompanionSnapshot["settings"], ...over });
}
