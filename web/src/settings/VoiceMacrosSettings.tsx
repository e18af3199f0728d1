// Spoken triggers replaced by text: the count of enabled ones, and a panel to add, switch and
// delete them.
import { useState } from "react";
import type { DictationMacro } from "../commands/settings";
import { Button } from "../components/Button";
import { SettingRow } from "../components/settings/SettingsControls";
import { TextInput } from "../components/TextInput";
import { useSettingsStore } from "../stores/settingsStore";
import { isBuiltinMacro, newMacro, shownReplacement } from "./vocabulary";

export function VoiceMacrosSettings() {
  const macros = useSettingsStore((s) => s.settings?.dictation_macros);
  const updating = useSettingsStore((s) => s.isUpdating.dictation_macros ?? false);
  const [open, setOpen] = useState(false);
  const [trigger, setTrigger] = useState("");
  const [replacement, setReplacement] = useState("");
  const list: DictationMacro[] = Array.isArray(macros) ? macros : [];
  const store = (next: DictationMacro[]) => void useSettingsStore.getState().updateSetting("dictation_macros", next);

  const add = () => {
    const macro = newMacro(list, trigger, replacement);
    if (!macro) return;
    store([...list, macro]);
    setTrigger("");
    setReplacement("");
  };

  return (
    <>
      <SettingRow title="Voice Macros" description="Spoken shortcuts and punctuation commands synced across your Corvale apps." grouped>
        <Button variant="secondary" size="sm" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
          {open ? "Hide" : `Manage (${list.filter((m) => m.enabled).length})`}
        </Button>
      </SettingRow>
      {open && (
        <div className="macros">
          <div className="macros__add">
            <TextInput variant="compact" aria-label="Macro trigger" placeholder="Say (e.g. normal exam)" value={trigger}
              disabled={updating} onChange={(e) => setTrigger(e.target.value)} />
            <TextInput variant="compact" aria-label="Macro replacement" placeholder="Inserts text..." value={replacement}
              disabled={updating} onChange={(e) => setReplacement(e.target.value)}
              onKeyDown={(e) => {
                if (e.key !== "Enter") return;
                e.preventDefault();
                add();
              }} />
            <Button variant="secondary" size="sm" disabled={updating || !trigger.trim() || !replacement.trim()} onClick={add}>
              Add
            </Button>
          </div>
          <ul className="macros__list">
            {list.map((m) => (
              <li key={m.id} className="macros__item">
                <input type="checkbox" checked={m.enabled} disabled={updating} aria-label={`Enable ${m.trigger}`}
                  onChange={() => store(list.map((x) => (x.id === m.id ? { ...x, enabled: !x.enabled } : x)))} />
                <span className="macros__trigger">“{m.trigger}”</span>
                <span className="macros__replacement">→ {shownReplacement(m.replacement)}</span>
                {!isBuiltinMacro(m) && (
                  <button type="button" className="icon-button" aria-label={`Delete ${m.trigger}`} disabled={updating}
                    onClick={() => store(list.filter((x) => x.id !== m.id))}>
                    ×
                  </button>
                )}
              </li>
            ))}
          </ul>
        </div>
      )}
    </>
  );
}
