// The medical specialty whose vocabulary guides recognition, and the personal dictionary.
import { useState } from "react";
import { Button } from "../components/Button";
import { OptionMenu } from "../components/settings/OptionMenu";
import { SettingRow } from "../components/settings/SettingsControls";
import { TextInput } from "../components/TextInput";
import { useSettingsStore } from "../stores/settingsStore";
import { addCustomWords, canAddWordInput, MEDICAL_SPECIALTIES, specialtyLabel } from "./vocabulary";

const SPECIALTY_OPTIONS = MEDICAL_SPECIALTIES.map((key) => ({ value: key, label: specialtyLabel(key) }));

export function VocabularySettings() {
  const specialty = useSettingsStore((s) => s.settings?.medical_specialty);
  const specialtyUpdating = useSettingsStore((s) => s.isUpdating.medical_specialty ?? false);
  const words = useSettingsStore((s) => s.settings?.custom_words);
  const wordsUpdating = useSettingsStore((s) => s.isUpdating.custom_words ?? false);
  const [input, setInput] = useState("");
  const stored = Array.isArray(words) ? words : [];
  const update = (key: string, value: unknown) => void useSettingsStore.getState().updateSetting(key, value);

  const add = () => {
    const next = addCustomWords(stored, input);
    if (!next) return;
    update("custom_words", next);
    setInput("");
  };

  return (
    <>
      <SettingRow
        title="Medical vocabulary"
        description="Common medications and specialty terms guide local English recognition. Select English as the transcription language to enable this dictionary. Changes apply to the next recording."
        grouped
      >
        <OptionMenu
          options={SPECIALTY_OPTIONS}
          selectedValue={specialty || "general"}
          onSelect={(key) => update("medical_specialty", key)}
          searchable
          label="Medical specialty"
          disabled={specialtyUpdating}
        />
      </SettingRow>
      <SettingRow
        title="Medical Dictionary"
        description="Add drug names, diagnoses, or phrases synced across your Corvale apps. Separate multiple entries with commas."
        grouped
        layout="stacked"
      >
        <div className="dictionary">
          <div className="dictionary__add">
            <TextInput
              variant="compact"
              aria-label="Add a custom word"
              placeholder="e.g. Adalimumab, Secukinumab"
              value={input}
              disabled={wordsUpdating}
              onChange={(e) => setInput(e.target.value)}
              onKeyDown={(e) => {
                if (e.key !== "Enter") return;
                e.preventDefault();
                add();
              }}
            />
            <Button variant="secondary" size="sm" disabled={wordsUpdating || !canAddWordInput(input, stored.length)} onClick={add}>
              Add
            </Button>
          </div>
          {stored.length > 0 && (
            <ul className="dictionary__chips">
              {stored.map((word) => (
                <li key={word}>
                  <button type="button" className="chip" aria-label={`Remove ${word}`} disabled={wordsUpdating}
                    onClick={() => update("custom_words", stored.filter((w) => w !== word))}>
                    {word}
                    <span aria-hidden="true"> ×</span>
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
      </SettingRow>
    </>
  );
}
