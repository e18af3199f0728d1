// The engine's status (src/commands/transcription.cpp): whether a model is loaded and which, and
// unloading it on request.
import { caller, type Command, type NoArgs } from "./call";

export interface ModelLoadStatus {
  is_loaded: boolean;
  current_model: string | null;
}

export interface TranscriptionCommands {
  get_model_load_status: Command<NoArgs, ModelLoadStatus>;
  unload_model_manually: Command<NoArgs, null>;
  /** The loaded model's id, or null. */
  get_transcription_model_status: Command<NoArgs, string | null>;
  is_model_loading: Command<NoArgs, boolean>;
}

const call = caller<TranscriptionCommands>();

export const getModelLoadStatus = () => call("get_model_load_status");
export const unloadModelManually = () => call("unload_model_manually");
export const getTranscriptionModelStatus = () => call("get_transcription_model_status");
export const isModelLoading = () => call("is_model_loading");
