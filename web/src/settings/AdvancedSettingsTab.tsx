// The "Advanced" tab: start-up, compatibility insertion, model unloading, vocabulary, streaming
// delivery and the transcription engine.
import { logMessage } from "../commands/app";
import { setModelUnloadTimeout, type ModelUnloadTimeout } from "../commands/settings";
import { OptionMenu } from "../components/settings/OptionMenu";
import { SettingRow, SettingsGroup, SwitchRow } from "../components/settings/SettingsControls";
import { errorText } from "../lib/errorText";
import { useSettingsStore } from "../stores/settingsStore";
import { toast } from "../stores/toastStore";
import { ModelSelector } from "./ModelSelector";
import { CleanupStyleRow, DictationDeliveryRow } from "./RecordingRows";
import { VocabularySettings } from "./VocabularySettings";

const UNLOAD_CHOICES: { value: ModelUnloadTimeout; label: string }[] = [
  { value: "never", label: "Never" },
  { value: "immediately", label: "Immediately" },
  { value: "min2", label: "After 2 minutes" },
  { value: "min5", label: "After 5 minutes" },
  { value: "min10", label: "After 10 minutes" },
  { value: "min15", label: "After 15 minutes" },
  { value: "hour1", label: "After 1 hour" },
];

export function unloadOptions(debug: boolean) {
  return debug ? [...UNLOAD_CHOICES, { value: "sec5" as const, label: "After 5 seconds (Debug)" }] : UNLOAD_CHOICES;
}

function UnloadModelRow() {
  const debug = useSettingsStore((s) => Boolean(s.settings?.debug_mode));
  const stored = useSettingsStore((s) => s.settings?.model_unload_timeout);
  const choose = async (value: string) => {
    try {
      await setModelUnloadTimeout(value as ModelUnloadTimeout);
      const s = useSettingsStore.getState().settings;
      if (s) useSettingsStore.getState().setSettings({ ...s, model_unload_timeout: value as ModelUnloadTimeout });
    } catch (e) {
      void logMessage({ level: "warn", message: `Failed to set model unload timeout: ${errorText(e)}` }).catch(() => undefined);
    }
  };
  return (
    <SettingRow title="Unload Model" description="Automatically free GPU/CPU memory when the model hasn't been used for the specified time" grouped>
      <OptionMenu options={unloadOptions(debug)} selectedValue={typeof stored === "string" ? stored : "never"}
        onSelect={(v) => void choose(v)} />
    </SettingRow>
  );
}

export function AdvancedSettingsTab() {
  const startHidden = useSettingsStore((s) => s.settings?.start_hidden === true);
  const hiddenUpdating = useSettingsStore((s) => s.isUpdating.start_hidden ?? false);
  const compat = useSettingsStore((s) => s.settings?.compatibility_paste_enabled === true);
  const compatUpdating = useSettingsStore((s) => s.isUpdating.compatibility_paste_enabled ?? false);
  const update = (key: string, value: unknown) => void useSettingsStore.getState().updateSetting(key, value);
  return (
    <>
      <SettingsGroup title="Advanced">
        <SwitchRow label="Start Hidden" description="Launch to system tray without opening the window." checked={startHidden}
          updating={hiddenUpdating} onChange={(v) => update("start_hidden", v)} grouped />
        <SwitchRow label="Compatibility insertion"
          description="Insert into the focused field in Citrix or Remote Desktop when exact field detection is unavailable."
          checked={compat} updating={compatUpdating} onChange={(v) => update("compatibility_paste_enabled", v)} grouped />
        <UnloadModelRow />
        <VocabularySettings />
      </SettingsGroup>
      <SettingsGroup title="Streaming Transcription">
        <DictationDeliveryRow />
        <CleanupStyleRow />
      </SettingsGroup>
      <SettingsGroup title="Transcription engine">
        <SettingRow title="Model" description="The engine that turns your speech into text." grouped>
          <ModelSelector onError={(message) => toast.error(message)} />
        </SettingRow>
      </SettingsGroup>
    </>
  );
}
