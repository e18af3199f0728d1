// The LLM sidecar (src/commands/llm_sidecar.cpp): one shared manager, its process, a model, and
// text or a medical note generated with it. The pages do not call these yet.
import { caller, type ArgsOf, type Command, type NoArgs } from "./call";

export interface LlmSidecarCommands {
  /** Refused with "Sidecar already initialized" the second time. */
  initialize_llm_sidecar: Command<NoArgs, null>;
  start_llm_sidecar: Command<NoArgs, null>;
  load_sidecar_model: Command<{ modelFilename: string }, null>;
  unload_sidecar_model: Command<NoArgs, null>;
  generate_with_sidecar: Command<{ prompt: string; maxTokens: number }, string>;
  generate_sidecar_medical_note: Command<
    { transcript: string; templateName: string; templateContent: string },
    string
  >;
  shutdown_llm_sidecar: Command<NoArgs, null>;
  get_sidecar_info: Command<NoArgs, string>;
  is_sidecar_model_loaded: Command<NoArgs, boolean>;
}

const call = caller<LlmSidecarCommands>();

export const initializeLlmSidecar = () => call("initialize_llm_sidecar");
export const startLlmSidecar = () => call("start_llm_sidecar");
export const loadSidecarModel = (modelFilename: string) => call("load_sidecar_model", { modelFilename });
export const unloadSidecarModel = () => call("unload_sidecar_model");
export const generateWithSidecar = (args: ArgsOf<LlmSidecarCommands, "generate_with_sidecar">) =>
  call("generate_with_sidecar", args);
export const generateSidecarMedicalNote = (args: ArgsOf<LlmSidecarCommands, "generate_sidecar_medical_note">) =>
  call("generate_sidecar_medical_note", args);
export const shutdownLlmSidecar = () => call("shutdown_llm_sidecar");
export const getSidecarInfo = () => call("get_sidecar_info");
export const isSidecarModelLoaded = () => call("is_sidecar_model_loaded");
