// The transcription model catalogue (src/commands/models.cpp): its entries, the selected model,
// loading, downloading and deleting.
import { caller, type Command, type NoArgs } from "./call";

export type EngineType = "Whisper" | "Parakeet" | "Corvale" | "Uzu";

export interface ModelInfo {
  id: string;
  name: string;
  description: string;
  filename: string;
  /** null when the model cannot be downloaded. */
  url: string | null;
  size_mb: number;
  is_downloaded: boolean;
  is_downloading: boolean;
  partial_size: number;
  is_directory: boolean;
  engine_type: EngineType;
}

export interface ModelsCommands {
  get_available_models: Command<NoArgs, ModelInfo[]>;
  get_model_info: Command<{ modelId: string }, ModelInfo | null>;
  /** The selected model's id; empty when none is selected. */
  get_current_model: Command<NoArgs, string>;
  /** Refused with "Model not found: {id}" or "Model not downloaded: {id}". */
  set_active_model: Command<{ modelId: string }, null>;
  delete_model: Command<{ modelId: string }, null>;
  get_model_path: Command<{ modelId: string }, string>;
  cancel_download: Command<{ modelId: string }, null>;
  has_any_models_available: Command<NoArgs, boolean>;
  has_any_models_or_downloads: Command<NoArgs, boolean>;
  /** Answers when the whole transfer has ended. */
  download_model: Command<{ modelId: string }, null>;
  get_recommended_first_model: Command<NoArgs, string>;
}

const call = caller<ModelsCommands>();

export const getAvailableModels = () => call("get_available_models");
export const getModelInfo = (modelId: string) => call("get_model_info", { modelId });
export const getCurrentModel = () => call("get_current_model");
export const setActiveModel = (modelId: string) => call("set_active_model", { modelId });
export const deleteModel = (modelId: string) => call("delete_model", { modelId });
export const getModelPath = (modelId: string) => call("get_model_path", { modelId });
export const cancelDownload = (modelId: string) => call("cancel_download", { modelId });
export const hasAnyModelsAvailable = () => call("has_any_models_available");
export const hasAnyModelsOrDownloads = () => call("has_any_models_or_downloads");
export const downloadModel = (modelId: string) => call("download_model", { modelId });
export const getRecommendedFirstModel = () => call("get_recommended_first_model");
