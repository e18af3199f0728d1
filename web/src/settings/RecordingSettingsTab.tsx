// The "Recording & notes" tab: recording mode and template, call audio, delivery and cleanup,
// microphone, shortcut, feedback sound, language, vocabulary and macros.
import { useEffect, useMemo, useState } from "react";
import { isSystemAudioAvailable, requestSystemAudioPermission } from "../commands/permissions";
import { isMacPlatform } from "../lib/platformWords";
import { MicrophoneIcon, DocumentIcon } from "../components/icons";
import { OptionMenu } from "../components/settings/OptionMenu";
import { ModeCard, ResetButton, SettingRow, SettingsGroup, SwitchRow } from "../components/settings/SettingsControls";
import { usePromptsStore } from "../stores/promptsStore";
import { useSettingsStore } from "../stores/settingsStore";
import { LanguageSelector } from "./LanguageSelector";
import { CleanupStyleRow, DictationDeliveryRow } from "./RecordingRows";
import { ShortcutEditor } from "./ShortcutEditor";
import { DEFAULT_TEMPLATE_NAME, templateOptions } from "./templateOptions";
import { VocabularySettings } from "./VocabularySettings";
import { VoiceMacrosSettings } from "./VoiceMacrosSettings";

const update = (key: string, value: unknown) => useSettingsStore.getState().updateSetting(key, value);

function RecordingModeCards() {
  const aiScribe = useSettingsStore((s) => s.settings?.ai_scribe_enabled !== false);
  const updating = useSettingsStore((s) => s.isUpdating.ai_scribe_enabled ?? false);
  return (
    <div className="mode-cards">
      <div className="mode-cards__row">
        <ModeCard title="Dictation" icon={<MicrophoneIcon />} selected={!aiScribe} updating={updating}
          onClick={() => aiScribe && void update("ai_scribe_enabled", false)} />
        <ModeCard title="AI Scribe" icon={<DocumentIcon />} selected={aiScribe} updating={updating}
          onClick={() => !aiScribe && void update("ai_scribe_enabled", true)} />
      </div>
      <p className="mode-cards__hint">
        {aiScribe
          ? "Turn conversations into structured clinical notes using your chosen template."
          : "Transcribe and insert your words exactly as spoken."}
      </p>
    </div>
  );
}

function TemplateRow() {
  const stored = useSettingsStore((s) => s.settings?.ai_scribe_default_template);
  const updating = useSettingsStore((s) => s.isUpdating.ai_scribe_default_template ?? false);
  const { userPrompts, defaultPrompts, publicPrompts, loading, error } = usePromptsStore();
  const options = useMemo(() => templateOptions(userPrompts, defaultPrompts, publicPrompts), [userPrompts, defaultPrompts, publicPrompts]);
  return (
    <SettingRow title="AI Note Template" description="Choose which type of medical note to automatically generate when you record" grouped>
      <div className="template-row">
        <OptionMenu
          options={options}
          selectedValue={stored || DEFAULT_TEMPLATE_NAME}
          onSelect={(name) => void update("ai_scribe_default_template", name)}
          disabled={updating || loading}
          placeholder={loading ? "Loading templates..." : "Select template..."}
          searchable
          variant="template"
        />
        {loading && <span className="settings-muted">Loading...</span>}
        {error && (
          <span className="settings-warning" title="Error loading templates">
            Templates unavailable
          </span>
        )}
      </div>
    </SettingRow>
  );
}

export const CALL_AUDIO_VERSION_TEXT = "Call audio requires macOS 14.2 or later. Microphone recording is still available.";
export const CALL_AUDIO_SOUND_SERVER_TEXT =
  "Call audio needs a PulseAudio or PipeWire sound server. Microphone recording is still available.";
export const CALL_AUDIO_DENIED_TEXT = "Call audio access was not granted. You can enable it anytime in Settings.";
export const CALL_AUDIO_FAILED_TEXT = "Couldn’t change call audio. Please try again.";

function CallAudioRow() {
  const on = useSettingsStore((s) => s.settings?.system_audio_enabled === true);
  const updating = useSettingsStore((s) => s.isUpdating.system_audio_enabled ?? false);
  const [message, setMessage] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const change = async (next: boolean) => {
    setMessage(null);
    setChecking(true);
    try {
      if (!next) {
        await update("system_audio_enabled", false);
        return;
      }
      if (!(await isSystemAudioAvailable())) {
        setMessage(isMacPlatform() ? CALL_AUDIO_VERSION_TEXT : CALL_AUDIO_SOUND_SERVER_TEXT);
        return;
      }
      if (!(await requestSystemAudioPermission())) {
        setMessage(CALL_AUDIO_DENIED_TEXT);
        return;
      }
      await update("system_audio_enabled", true);
    } catch {
      setMessage(CALL_AUDIO_FAILED_TEXT);
    } finally {
      setChecking(false);
    }
  };
  return (
    <>
      <SwitchRow
        label="Record call audio"
        description={`Include the other person in video calls, alongside your microphone. Captures audio only, never your screen. ${
          isMacPlatform() ? "Requires macOS 14.2 or later." : "Needs PulseAudio or PipeWire."
        }`}
        checked={on}
        updating={updating || checking}
        onChange={(next) => void change(next)}
        grouped
      />
      {message && (
        <p className="setting-row__message" role="alert">
          {message}
        </p>
      )}
    </>
  );
}

function MicrophoneRow() {
  const stored = useSettingsStore((s) => s.settings?.selected_microphone);
  const devices = useSettingsStore((s) => s.audioDevices);
  const loading = useSettingsStore((s) => s.isLoading);
  const updating = useSettingsStore((s) => s.isUpdating.selected_microphone ?? false);
  const shown = !stored || stored === "default" ? "Default" : stored;
  const options = devices.map((d) => ({ value: d.name, label: d.name }));
  const empty = devices.length === 0;
  useEffect(() => {
    if (useSettingsStore.getState().audioDevices.length === 0) void useSettingsStore.getState().refreshAudioDevices();
  }, []);
  return (
    <SettingRow title="Microphone" description="Select your preferred microphone device" grouped>
      <div className="microphone-row">
        <OptionMenu
          options={options}
          selectedValue={shown}
          onSelect={(name) => void update("selected_microphone", name)}
          onRefresh={() => void useSettingsStore.getState().refreshAudioDevices()}
          placeholder={loading || empty ? "Loading..." : "Select microphone..."}
          disabled={updating || loading || empty}
        />
        <ResetButton disabled={updating || loading} onClick={() => void update("selected_microphone", "Default")} />
      </div>
    </SettingRow>
  );
}

export function RecordingSettingsTab() {
  const aiScribe = useSettingsStore((s) => s.settings?.ai_scribe_enabled !== false);
  const richText = useSettingsStore((s) => s.settings?.rich_text_enabled !== false);
  const richUpdating = useSettingsStore((s) => s.isUpdating.rich_text_enabled ?? false);
  const feedback = useSettingsStore((s) => s.settings?.audio_feedback === true);
  const feedbackUpdating = useSettingsStore((s) => s.isUpdating.audio_feedback ?? false);
  return (
    <>
      <SettingsGroup title="Recording Mode">
        <RecordingModeCards />
        {aiScribe ? (
          <>
            <TemplateRow />
            <CallAudioRow />
            <SwitchRow
              label="Formatted text insertion"
              description="Insert notes with bold text, headings, and lists. Turn off to insert plain text into your EMR."
              checked={richText}
              updating={richUpdating}
              onChange={(v) => void update("rich_text_enabled", v)}
              grouped
            />
          </>
        ) : (
          <>
            <DictationDeliveryRow />
            <CleanupStyleRow />
          </>
        )}
      </SettingsGroup>
      <SettingsGroup title="Audio & Recording">
        <MicrophoneRow />
        <ShortcutEditor />
        <SwitchRow
          label="Audio Feedback"
          description="Play sound when recording starts and stops"
          checked={feedback}
          updating={feedbackUpdating}
          onChange={(v) => void update("audio_feedback", v)}
          grouped
        />
      </SettingsGroup>
      <SettingsGroup title="Transcription">
        <LanguageSelector />
        <VocabularySettings />
        <VoiceMacrosSettings />
      </SettingsGroup>
    </>
  );
}
