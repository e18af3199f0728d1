// The front end's small commands (src/commands/app_commands.cpp): its log lines, the data folder
// it shows, the retired always-on microphone mode.
import { caller, type ArgsOf, type Command, type NoArgs } from "./call";

export interface AppCommands {
  /** "error" or "err" is always written; other levels only in debug mode ("warn", "warning" as warnings). */
  log_message: Command<{ level: string; message: string }, null>;
  get_app_dir_path: Command<NoArgs, string>;
  /** Always false: the always-on microphone is retired. */
  get_microphone_mode: Command<NoArgs, boolean>;
}

const call = caller<AppCommands>();

export const logMessage = (args: ArgsOf<AppCommands, "log_message">) => call("log_message", args);
export const getAppDirPath = () => call("get_app_dir_path");
export const getMicrophoneMode = () => call("get_microphone_mode");
