// The main window's shell until the start-up sequence and the workspace views are built: the
// brand, the state of the settings copy and the section the back end asked for.
import { useEffect, useState } from "react";
import { BrandMark } from "./components/BrandMark";
import { OptionMenu } from "./components/settings/OptionMenu";
import { SettingsGroup, SwitchRow, SettingRow } from "./components/settings/SettingsControls";
import { invoke, listenGuarded, type UnlistenFn } from "./lib/ipc";
import { displayError } from "./lib/utils";
import { useSettingsStore } from "./stores/settingsStore";

export function MainApp() {
  const settings = useSettingsStore((s) => s.settings);
  const isLoading = useSettingsStore((s) => s.isLoading);
  const isUpdating = useSettingsStore((s) => s.isUpdating);
  const audioDevices = useSettingsStore((s) => s.audioDevices);
  const [backend, setBackend] = useState<string>("Connecting…");
  const [section, setSection] = useState<string | null>(null);

  useEffect(() => {
    let stopped = false;
    let unlisten: UnlistenFn | null = null;
    void useSettingsStore.getState().initialize();
    invoke<Record<string, unknown>>("get_settings").then(
      (record) => !stopped && setBackend(`Settings received (${Object.keys(record ?? {}).length} keys)`),
      (error) => !stopped && setBackend(`Couldn’t reach Corvale: ${displayError(error)}`),
    );
    listenGuarded<string>(
      "navigate-to-section",
      (e) => setSection(String(e.payload)),
      () => stopped,
      (fn) => (unlisten = fn),
    );
    return () => {
      stopped = true;
      unlisten?.();
    };
  }, []);

  const update = useSettingsStore.getState().updateSetting;
  return (
    <main className="main-shell">
      <header className="main-shell__brand">
        <BrandMark size={40} />
        <h1>Corvale</h1>
      </header>
      <p className="main-shell__status" data-testid="backend-status">{backend}</p>
      {section && <p className="main-shell__section" data-testid="section">Section: {section}</p>}
      {!isLoading && settings && (
        <SettingsGroup title="Dictation">
          <SwitchRow grouped label="Audio feedback" description="Play a sound when recording starts and stops."
            checked={Boolean(settings.audio_feedback)} updating={isUpdating.audio_feedback}
            onChange={(v) => void update("audio_feedback", v)} />
          <SettingRow grouped title="Microphone" description="The input used for dictation.">
            <OptionMenu options={audioDevices.map((d) => ({ value: d.name, label: d.name }))}
              selectedValue={String(settings.selected_microphone ?? "Default")}
              onRefresh={() => void useSettingsStore.getState().refreshAudioDevices()}
              onSelect={(v) => void update("selected_microphone", v)} />
          </SettingRow>
        </SettingsGroup>
      )}
    </main>
  );
}
