// The settings hook of every settings row and page: the settings store's values and operations,
// with the store loaded whenever it reports that it is still loading.
import { useEffect } from "react";
import { useSettingsStore } from "./settingsStore";

export function useSettings() {
  const settings = useSettingsStore((s) => s.settings);
  const isLoading = useSettingsStore((s) => s.isLoading);
  const isUpdatingMap = useSettingsStore((s) => s.isUpdating);
  const audioDevices = useSettingsStore((s) => s.audioDevices);
  const outputDevices = useSettingsStore((s) => s.outputDevices);
  const store = useSettingsStore.getState();

  useEffect(() => {
    if (isLoading) void useSettingsStore.getState().initialize();
  }, [isLoading]);

  return {
    settings,
    isLoading,
    isUpdating: (key: string) => isUpdatingMap[key] ?? false,
    audioDevices,
    outputDevices,
    audioFeedbackEnabled: settings?.audio_feedback ?? false,
    updateSetting: store.updateSetting,
    resetSetting: store.resetSetting,
    refreshSettings: store.refreshSettings,
    refreshAudioDevices: store.refreshAudioDevices,
    refreshOutputDevices: store.refreshOutputDevices,
    updateBinding: store.updateBinding,
    resetBinding: store.resetBinding,
    getSetting: store.getSetting,
  };
}
