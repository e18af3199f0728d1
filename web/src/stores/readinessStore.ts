// Whether a recording can start on this machine: the OS permissions, call-audio support, and a
// downloaded, selected local transcription model (prepared here when missing). One store for the
// main window. Every operation catches its own failures and reports them only through `error` or
// `permissionError`.
import { create } from "zustand";
import { listen, type UnlistenFn } from "../events/socket";
import { changeSystemAudioEnabledSetting } from "../commands/audio";
import {
  downloadModel,
  getAvailableModels,
  getCurrentModel,
  getRecommendedFirstModel,
  setActiveModel,
} from "../commands/models";
import {
  isAccessibilityTrusted,
  isSystemAudioAvailable,
  microphonePermissionStatus,
  requestSystemAudioPermission,
} from "../commands/permissions";
import { nativeHttpRequest } from "../commands/webRequest";
import { getBackendOrigin } from "../lib/nativeHttp";
import { platformName } from "../lib/platform";
import { useSettingsStore } from "./settingsStore";

export type PermissionStatus = "granted" | "denied" | "restricted" | "not_determined" | "not_required" | "unknown";

export const PERMISSIONS_CHECK_FAILED = "Couldn’t check permissions. Try again.";
export const READINESS_CHECK_FAILED = "Couldn’t check recording readiness. Try again.";
export const PREPARATION_INTERRUPTED = "Transcription preparation was interrupted. Check your connection and try again.";
export const MODEL_DOWNLOAD_FAILED = "The speech model couldn’t be downloaded, so recording on this computer isn’t ready yet.";
export const CALL_AUDIO_NEEDS_NEWER_MACOS = "Call audio requires macOS 14.2 or later.";
export const CALL_AUDIO_UNAVAILABLE = "Call audio is unavailable on this device.";
export const CALL_AUDIO_NEEDS_SOUND_SERVER = "Call audio needs a PulseAudio or PipeWire sound server.";
export const CALL_AUDIO_NOT_GRANTED = "Call audio access was not granted. You can enable it later in Settings.";
export const CALL_AUDIO_FAILED = "Call audio could not be enabled. Check access and try again.";

/** The engine of the on-device note model: never a transcription model. */
const LLM_ENGINE = "Uzu";

export interface ReadinessFields {
  /** A permission check has completed at least once. */
  checked: boolean;
  mac: boolean;
  microphone: PermissionStatus;
  callAudioSupported: boolean;
  accessibility: PermissionStatus;
  /** A downloaded transcription model is the selected one. */
  modelReady: boolean;
  preparing: boolean;
  /** Download percentage of the model being prepared. */
  progress: number;
  error: string | null;
  permissionError: string | null;
  /** Preparation has been started once in this page's life. */
  preparationAttempted: boolean;
  /** After a failed preparation: the web back end answered, so dictation through the cloud can work. */
  cloudReachable: boolean;
}

export interface ReadinessState extends ReadinessFields {
  /** Re-reads permissions and model readiness; calls made while one runs share it. */
  refresh(): Promise<void>;
  /** Makes sure a local model is downloaded and selected; a call while one runs answers that run. */
  prepare(): Promise<void>;
  /** Asks for call-audio access and turns `system_audio_enabled` on; true when both happened. */
  enableCallAudio(): Promise<boolean>;
}

const INITIAL: ReadinessFields = {
  checked: false,
  mac: false,
  microphone: "unknown",
  callAudioSupported: false,
  accessibility: "unknown",
  modelReady: false,
  preparing: false,
  progress: 0,
  error: null,
  permissionError: null,
  preparationAttempted: false,
  cloudReachable: false,
};

export function isPermissionSatisfied(status: PermissionStatus): boolean {
  return status === "granted" || status === "not_required";
}

/** Both permissions a recording needs; call audio and the model are not part of it. */
export function isRecordingReady(state: Pick<ReadinessFields, "microphone" | "accessibility">): boolean {
  return isPermissionSatisfied(state.microphone) && isPermissionSatisfied(state.accessibility);
}

let refreshing: Promise<void> | null = null;
let preparation: Promise<void> | null = null;

/** Whether the web back end answers at all (any status): the cloud road is there to offer. */
async function backendAnswers(): Promise<boolean> {
  try {
    await nativeHttpRequest({ method: "GET", url: `${await getBackendOrigin()}/api/desktop/status`, headers: {} });
    return true;
  } catch {
    return false;
  }
}

export const useReadinessStore = create<ReadinessState>()((set, get) => {
  async function runRefresh(): Promise<void> {
    const platform = platformName();
    const mac = platform === "macos";
    // Linux desktops expose other apps' fields only while their accessibility support is on: a
    // real permission there, read from the desktop like macOS's trust.
    const asked = mac || platform === "linux";
    try {
      const [microphone, callAudio, trusted] = await Promise.all([
        microphonePermissionStatus(),
        isSystemAudioAvailable(),
        isAccessibilityTrusted(),
      ]);
      set({
        checked: true,
        mac,
        microphone,
        callAudioSupported: callAudio,
        accessibility: !asked ? "not_required" : trusted ? "granted" : "not_determined",
        permissionError: null,
      });
    } catch {
      set({
        checked: true,
        mac,
        microphone: "unknown",
        callAudioSupported: false,
        accessibility: "unknown",
        permissionError: PERMISSIONS_CHECK_FAILED,
      });
    }
    try {
      const [models, current] = await Promise.all([getAvailableModels(), getCurrentModel()]);
      const modelReady = models.some((m) => m.id === current && m.is_downloaded && m.engine_type !== LLM_ENGINE);
      // A check that now succeeds takes back its own failure text, never a preparation's.
      set({ modelReady, ...(get().error === READINESS_CHECK_FAILED ? { error: null } : {}) });
    } catch {
      set({ modelReady: false, error: READINESS_CHECK_FAILED });
    }
  }

  async function runPreparation(): Promise<void> {
    set({ preparing: true, error: null, preparationAttempted: true, cloudReachable: false });
    let unlisten: UnlistenFn | null = null;
    try {
      const models = await getAvailableModels();
      const downloaded = models.find((m) => m.is_downloaded && m.engine_type !== LLM_ENGINE);
      const target = downloaded?.id ?? (await getRecommendedFirstModel());
      // The progress is only shown: preparing goes on without it.
      unlisten = await listen<{ model_id?: unknown; percentage?: unknown }>("model-download-progress", (e) => {
        const { model_id, percentage } = e.payload ?? {};
        if (model_id === target && typeof percentage === "number") set({ progress: Math.round(percentage) });
      }).catch(() => null);
      if (!downloaded) {
        try {
          await downloadModel(target);
        } catch {
          set({ error: MODEL_DOWNLOAD_FAILED, cloudReachable: await backendAnswers() });
          return;
        }
      }
      await setActiveModel(target);
      await useSettingsStore.getState().refreshSettings();
      set({ modelReady: true, progress: 100 });
    } catch {
      // Dictation through the cloud still works when the back end answers: the page offers it.
      set({ error: PREPARATION_INTERRUPTED, cloudReachable: await backendAnswers() });
    } finally {
      unlisten?.();
      set({ preparing: false });
    }
  }

  return {
    ...INITIAL,

    refresh() {
      if (!refreshing) refreshing = runRefresh().finally(() => (refreshing = null));
      return refreshing;
    },

    prepare() {
      if (preparation) return preparation;
      if (get().modelReady) return Promise.resolve();
      preparation = runPreparation().finally(() => (preparation = null));
      return preparation;
    },

    async enableCallAudio() {
      const { callAudioSupported, mac } = get();
      if (!callAudioSupported) {
        const platform = platformName();
        set({
          permissionError: mac
            ? CALL_AUDIO_NEEDS_NEWER_MACOS
            : platform === "linux"
              ? CALL_AUDIO_NEEDS_SOUND_SERVER
              : CALL_AUDIO_UNAVAILABLE,
        });
        return false;
      }
      try {
        if (!(await requestSystemAudioPermission())) {
          set({ permissionError: CALL_AUDIO_NOT_GRANTED });
          return false;
        }
        await changeSystemAudioEnabledSetting(true);
        await useSettingsStore.getState().refreshSettings();
        set({ permissionError: null });
        return true;
      } catch {
        set({ permissionError: CALL_AUDIO_FAILED });
        return false;
      }
    },
  };
});

/** For tests: a fresh page's store. */
export function resetReadinessForTests(): void {
  refreshing = null;
  preparation = null;
  useReadinessStore.setState({ ...INITIAL });
}
