// The generated note's clean-up before delivery (src/delivery/output_normalizer.cpp).
import { caller, type Command } from "./call";

export interface OutputNormalizerCommands {
  normalize_generated_content: Command<{ content: string }, string>;
}

const call = caller<OutputNormalizerCommands>();

export const normalizeGeneratedContent = (content: string) => call("normalize_generated_content", { content });
