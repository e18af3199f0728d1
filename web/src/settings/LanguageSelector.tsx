// The transcription language row: a searchable list, locked to "Auto" while the selected model
// detects the language itself.
import { useEffect, useRef, useState } from "react";
import { listenGuarded, type UnlistenFn } from "../events/socket";
import { getCurrentModel } from "../commands/models";
import { ResetButton, SettingRow } from "../components/settings/SettingsControls";
import { useSettingsStore } from "../stores/settingsStore";
import { AUTO_LANGUAGE_MODEL_ID, filterLanguages, languageButtonLabel } from "./languages";

const DESCRIPTION =
  "Select the language for speech recognition. Auto will automatically determine the language, while selecting a specific language can improve accuracy for that language.";
const LOCKED_DESCRIPTION = "Corvale model automatically detects the language. No manual selection is needed.";

export function LanguageSelector() {
  const code = useSettingsStore((s) => s.settings?.selected_language);
  const updating = useSettingsStore((s) => s.isUpdating.selected_language ?? false);
  const [modelId, setModelId] = useState("");
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const area = useRef<HTMLDivElement>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const trigger = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    let stopped = false;
    const read = () =>
      getCurrentModel().then(
        (id) => !stopped && setModelId(id ?? ""),
        () => undefined,
      );
    void read();
    let unlisten: UnlistenFn | null = null;
    listenGuarded("model-state-changed", () => void read(), () => stopped, (fn) => (unlisten = fn));
    return () => {
      stopped = true;
      unlisten?.();
    };
  }, []);

  const locked = modelId === AUTO_LANGUAGE_MODEL_ID;
  const close = () => {
    setOpen(false);
    setSearch("");
  };

  useEffect(() => {
    if (!open) return;
    searchRef.current?.focus();
    const onDown = (e: MouseEvent) => {
      if (area.current && !area.current.contains(e.target as Node)) close();
    };
    window.addEventListener("mousedown", onDown);
    return () => window.removeEventListener("mousedown", onDown);
  }, [open]);

  useEffect(() => {
    if (locked) close();
  }, [locked]);

  const choose = (value: string) => {
    close();
    void useSettingsStore.getState().updateSetting("selected_language", value);
  };
  const matches = filterLanguages(search);
  const selected = code || "auto";

  return (
    <SettingRow title="Language" description={locked ? LOCKED_DESCRIPTION : DESCRIPTION} grouped>
      <div className="language-selector" ref={area}>
        <button ref={trigger} type="button" className="option-menu__trigger" aria-haspopup="listbox" aria-expanded={open}
          aria-label={`Language: ${locked ? "Auto" : languageButtonLabel(code)}`} disabled={locked || updating}
          onClick={() => (open ? close() : setOpen(true))}>
          <span>{locked ? "Auto" : languageButtonLabel(code)}</span>
          <span aria-hidden="true">▾</span>
        </button>
        {updating && <span className="spinner language-selector__spinner" aria-hidden="true" />}
        {open && (
          // Escape closes from the search field and from any language in the list alike.
          <div className="language-selector__menu"
            onKeyDown={(e) => {
              if (e.key !== "Escape") return;
              e.preventDefault();
              close();
              trigger.current?.focus();
            }}>
            <input ref={searchRef} type="text" className="cv-input cv-input--compact" placeholder="Search languages..."
              aria-label="Search languages" value={search} onChange={(e) => setSearch(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter") {
                  e.preventDefault();
                  if (matches[0]) choose(matches[0].value);
                }
              }} />
            <ul role="listbox" aria-label="Languages" className="language-selector__list">
              {matches.length === 0 && <li className="settings-muted">No languages found</li>}
              {matches.map((l) => (
                <li key={l.value} role="option" aria-selected={l.value === selected}>
                  <button type="button" className={`language-selector__option${l.value === selected ? " is-selected" : ""}`}
                    onClick={() => choose(l.value)}>
                    {l.label}
                  </button>
                </li>
              ))}
            </ul>
          </div>
        )}
        <ResetButton disabled={locked || updating} onClick={() => choose("auto")} />
      </div>
    </SettingRow>
  );
}
