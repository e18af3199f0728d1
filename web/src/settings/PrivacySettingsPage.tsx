// The "Privacy & storage" tab: offline note generation with its model and the offline password,
// and the privacy statement.
import { useCallback, useEffect, useRef, useState } from "react";
import { RecordingEventProcessor } from "../scribe/recordingEventProcessor";
import { keychainName } from "../lib/platformWords";
import { SettingRow, SettingsGroup, SwitchRow } from "../components/settings/SettingsControls";
import { checkLocalAiAvailability, type LocalAiAvailability } from "../lib/localAi";
import { OfflinePasswordSetting } from "../offline/OfflinePasswordSetting";
import { useSettingsStore } from "../stores/settingsStore";
import { OfflineAiModelEntry } from "./OfflineAiModelEntry";

export function OfflineAiProcessingSetting({ descriptionMode = "inline", grouped }: { descriptionMode?: "inline" | "tooltip"; grouped?: boolean }) {
  const [availability, setAvailability] = useState<LocalAiAvailability | null>(null);
  const privacy = useSettingsStore((s) => s.settings?.privacy_mode_enabled === true);
  const updating = useSettingsStore((s) => s.isUpdating.privacy_mode_enabled ?? false);
  const request = useRef(0);
  const live = useRef(true);

  const check = useCallback(() => {
    const mine = ++request.current;
    setAvailability(null);
    void checkLocalAiAvailability().then((answer) => {
      if (live.current && mine === request.current) setAvailability(answer);
    });
  }, []);

  useEffect(() => {
    live.current = true;
    check();
    return () => {
      live.current = false;
    };
  }, [check]);

  const change = (enabled: boolean) => {
    // A cloud note being written now must not finish after the switch.
    RecordingEventProcessor.getInstance().cancelGeneration();
    void useSettingsStore.getState().updateSetting("privacy_mode_enabled", enabled);
  };

  const passwordRow = (
    <OfflinePasswordSetting descriptionMode={descriptionMode === "inline" ? "text" : "tooltip"} grouped={grouped} />
  );

  if (availability?.state !== "available") {
    const error = availability?.state === "error";
    return (
      <>
        <SettingRow title="Offline AI Processing" description="Local AI availability on this device." descriptionMode={descriptionMode}
          grouped={grouped} layout="stacked">
          <div role={error ? "alert" : "status"} className="local-ai-status">
            <p>{availability ? availability.reason : "Checking local AI availability…"}</p>
            {privacy && <p>Privacy mode is enabled. Processing that requires local AI will stop rather than use the cloud.</p>}
            {error && (
              <button type="button" className="text-button" onClick={check}>
                Try again
              </button>
            )}
          </div>
        </SettingRow>
        {passwordRow}
      </>
    );
  }
  return (
    <>
      <SwitchRow
        label="Offline AI Processing"
        description="Generate notes completely offline on your device for maximum privacy. Note: Offline models may be slower and less accurate than cloud-based AI, but your data never leaves your computer."
        descriptionMode={descriptionMode}
        grouped={grouped}
        checked={privacy}
        updating={updating}
        onChange={change}
      />
      {privacy && (
        <SettingRow title="Offline AI Model" description="Download an offline model for completely private note generation."
          descriptionMode={descriptionMode} grouped={grouped} layout="stacked">
          <OfflineAiModelEntry />
        </SettingRow>
      )}
      {passwordRow}
    </>
  );
}

export function PrivacySettingsPage() {
  return (
    <>
      <SettingsGroup title="Offline AI Setup">
        <OfflineAiProcessingSetting descriptionMode="inline" grouped />
      </SettingsGroup>
      <SettingsGroup title="Privacy & Security">
        <div className="privacy-statement">
          <h4>Your Data Stays Private</h4>
          <p>
            Corvale is designed with healthcare privacy in mind. All your transcriptions are encrypted locally on your device
            using AES-256-GCM encryption before being stored. Your encryption keys are secured in your system's native keychain
            ({keychainName()}) and are unique to your account. Even with cloud sync enabled, your data
            is encrypted end-to-end, ensuring that only you can access your medical notes and patient information.
          </p>
          <h4>Offline AI Processing</h4>
          <p>
            When you enable Offline AI Processing, Corvale uses a local AI model that runs entirely on your device. No audio,
            transcriptions, or patient data ever leaves your computer. This mode is ideal for sensitive healthcare environments
            where HIPAA compliance and complete data isolation are required. The offline model (Qwen3-0.6B) provides accurate
            transcription while keeping everything 100% local and private. You can enable Offline AI Processing above under
            "Offline AI Setup".
          </p>
        </div>
      </SettingsGroup>
    </>
  );
}
