// The audio commands (src/commands/audio.cpp): device lists and selections, the microphone mode,
// the system-audio setting, the walkthrough's level preview and the audio-capture settings pane.
import { caller, type ArgsOf, type Command, type NoArgs } from "./call";

/** One entry of a device list; the lists begin with the "default" entry. */
export interface AudioDevice {
  index: string;
  name: string;
  is_default: boolean;
}

export interface AudioCommands {
  get_available_microphones: Command<NoArgs, AudioDevice[]>;
  get_available_output_devices: Command<NoArgs, AudioDevice[]>;
  /** The chosen microphone's name, "default" when none is chosen. */
  get_selected_microphone: Command<NoArgs, string>;
  /** "default" in any letter case selects the system's default device. */
  set_selected_microphone: Command<{ deviceName: string }, null>;
  get_selected_output_device: Command<NoArgs, string>;
  set_selected_output_device: Command<{ deviceName: string }, null>;
  /** true is refused: the always-on microphone is retired. */
  update_microphone_mode: Command<{ alwaysOn: boolean }, null>;
  change_system_audio_enabled_setting: Command<{ enabled: boolean }, null>;
  is_system_audio_initialized: Command<NoArgs, boolean>;
  start_mic_level_preview: Command<{ previewId: string; deviceName?: string | null }, null>;
  stop_mic_level_preview: Command<{ previewId: string }, null>;
  open_system_audio_settings: Command<NoArgs, null>;
}

const call = caller<AudioCommands>();

export const getAvailableMicrophones = () => call("get_available_microphones");
export const getAvailableOutputDevices = () => call("get_available_output_devices");
export const getSelectedMicrophone = () => call("get_selected_microphone");
export const setSelectedMicrophone = (deviceName: string) => call("set_selected_microphone", { deviceName });
export const getSelectedOutputDevice = () => call("get_selected_output_device");
export const setSelectedOutputDevice = (deviceName: string) => call("set_selected_output_device", { deviceName });
export const updateMicrophoneMode = (alwaysOn: boolean) => call("update_microphone_mode", { alwaysOn });
export const changeSystemAudioEnabledSetting = (enabled: boolean) =>
  call("change_system_audio_enabled_setting", { enabled });
export const isSystemAudioInitialized = () => call("is_system_audio_initialized");
export const startMicLevelPreview = (args: ArgsOf<AudioCommands, "start_mic_level_preview">) =>
  call("start_mic_level_preview", args);
export const stopMicLevelPreview = (previewId: string) => call("stop_mic_level_preview", { previewId });
export const openSystemAudioSettings = () => call("open_system_audio_settings");
