// Rows the recording and advanced tabs share: dictation delivery and cleanup style.
import { SettingRow } from "../components/settings/SettingsControls";
import { normalizeDictationMode, useSettingsStore } from "../stores/settingsStore";

export const CLEANUP_STYLES = [
  {
    id: "smart",
    label: "Smart",
    description:
      "Removes fillers, applies \"scratch that\" self-corrections, formats lists & paragraphs, and fixes medical terms (recommended).",
  },
  {
    id: "verbatim",
    label: "Verbatim",
    description: "Keeps every spoken word while fixing medical spellings, punctuation, and capitalization.",
  },
  { id: "raw", label: "Raw", description: "Direct speech-to-text output with no AI cleanup pass." },
] as const;

interface RadioOption<T> {
  value: T;
  label: string;
}

/** A radio group that moves with the arrow keys, as a native one does. */
function RadioGroup<T extends string | boolean>(props: {
  label: string;
  options: RadioOption<T>[];
  value: T;
  disabled: boolean;
  onChange(value: T): void;
}) {
  return (
    <div role="radiogroup" aria-label={props.label} className="radio-group">
      {props.options.map((o) => (
        <label key={String(o.value)} className={`radio-group__option${o.value === props.value ? " is-selected" : ""}`}>
          <input type="radio" name={props.label} checked={o.value === props.value} disabled={props.disabled}
            onChange={() => props.onChange(o.value)} onClick={() => o.value === props.value && props.onChange(o.value)} />
          <span>{o.label}</span>
        </label>
      ))}
    </div>
  );
}

export function DictationDeliveryRow() {
  const live = useSettingsStore((s) => s.settings?.streaming_mode_enabled === true);
  const updating = useSettingsStore((s) => s.isUpdating.streaming_mode_enabled ?? false);
  return (
    <SettingRow
      title="Dictation Delivery"
      description={
        live
          ? "Streams word-by-word as you speak, then polishes on stop."
          : "Records and inserts cleaned text when you stop (recommended for Smart cleanup & Highlight + Speak)."
      }
      grouped
    >
      <RadioGroup<boolean>
        label="Dictation delivery mode"
        options={[
          { value: false, label: "Paste" },
          { value: true, label: "Live" },
        ]}
        value={live}
        disabled={updating}
        onChange={(v) => void useSettingsStore.getState().updateSetting("streaming_mode_enabled", v)}
      />
    </SettingRow>
  );
}

export function CleanupStyleRow() {
  const stored = useSettingsStore((s) => s.settings?.dictation_mode);
  const updating = useSettingsStore((s) => s.isUpdating.dictation_mode ?? false);
  const mode = normalizeDictationMode(stored);
  const style = CLEANUP_STYLES.find((c) => c.id === stored) ?? CLEANUP_STYLES[0];
  return (
    <SettingRow title="Dictation Cleanup Style" description={style.description} grouped>
      <RadioGroup<string>
        label="Dictation cleanup style"
        options={CLEANUP_STYLES.map((c) => ({ value: c.id, label: c.label }))}
        value={mode}
        disabled={updating}
        onChange={(v) => void useSettingsStore.getState().updateSetting("dictation_mode", v)}
      />
    </SettingRow>
  );
}
