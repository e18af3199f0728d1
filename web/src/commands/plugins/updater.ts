// The signed self-updater (the "updater" plugin, src/updater/updater.cpp). The install's progress
// arrives as the event "channel:{onEvent}" at the calling window.
import { caller, type ArgsOf, type Command, type NoArgs } from "../call";

/** A release newer than the running one. */
export interface UpdateInfo {
  /** The release's id for download_and_install. */
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string;
  rawJson: unknown;
}

/** The messages of the install's channel, "Finished" before a successful install answers. */
export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: undefined };

export interface UpdaterPluginCommands {
  /** null when no newer release is published. */
  "plugin:updater|check": Command<NoArgs, UpdateInfo | null>;
  "plugin:updater|download_and_install": Command<{ onEvent: number; rid: number }, null>;
}

const call = caller<UpdaterPluginCommands>();

export const updaterCheck = () => call("plugin:updater|check");
export const updaterDownloadAndInstall = (args: ArgsOf<UpdaterPluginCommands, "plugin:updater|download_and_install">) =>
  call("plugin:updater|download_and_install", args);
