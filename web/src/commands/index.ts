// Every command the back end answers, as one table type: the application's commands (src/commands
// and the shortcut and output modules it registers) and the host plugins'. The functions live in
// the modules; import them from there.
import type { AppCommands } from "./app";
import { caller } from "./call";
import type { AudioCommands } from "./audio";
import type { ClipboardCommands } from "./clipboard";
import type { CloudDictationCommands } from "./cloudDictation";
import type { DesktopAuthCommands } from "./desktopAuth";
import type { EmrCommands } from "./emr";
import type { LifecycleCommands } from "./lifecycle";
import type { LlmSidecarCommands } from "./llmSidecar";
import type { LocalScribesCommands } from "./localScribes";
import type { ModelsCommands } from "./models";
import type { OfflinePasswordCommands } from "./offlinePassword";
import type { OperationCommands } from "./operation";
import type { OutputNormalizerCommands } from "./outputNormalizer";
import type { OverlayCommands } from "./overlay";
import type { PermissionsCommands } from "./permissions";
import type { AppPluginCommands } from "./plugins/app";
import type { ClipboardManagerPluginCommands } from "./plugins/clipboardManager";
import type { EventPluginCommands } from "./plugins/event";
import type { HttpPluginCommands } from "./plugins/http";
import type { OpenerPluginCommands } from "./plugins/opener";
import type { StorePluginCommands } from "./plugins/store";
import type { UpdaterPluginCommands } from "./plugins/updater";
import type { WindowPluginCommands } from "./plugins/window";
import type { SettingsCommands } from "./settings";
import type { ShortcutCommands } from "./shortcuts";
import type { TranscriptionCommands } from "./transcription";
import type { UserSessionCommands } from "./userSession";
import type { UzuSidecarCommands } from "./uzuSidecar";
import type { WebRequestCommands } from "./webRequest";
import type { WorkspaceCommands } from "./workspace";

/** The application's command table; commandTable.test.ts holds it against the back end's. */
export type ApplicationCommands = AppCommands &
  AudioCommands &
  ClipboardCommands &
  CloudDictationCommands &
  DesktopAuthCommands &
  EmrCommands &
  LifecycleCommands &
  LlmSidecarCommands &
  LocalScribesCommands &
  ModelsCommands &
  OfflinePasswordCommands &
  OperationCommands &
  OutputNormalizerCommands &
  OverlayCommands &
  PermissionsCommands &
  SettingsCommands &
  ShortcutCommands &
  TranscriptionCommands &
  UserSessionCommands &
  UzuSidecarCommands &
  WebRequestCommands &
  WorkspaceCommands;

/** The commands of the host's plugins ("plugin:{plugin}|{command}"). */
export type PluginCommands = AppPluginCommands &
  ClipboardManagerPluginCommands &
  EventPluginCommands &
  HttpPluginCommands &
  OpenerPluginCommands &
  StorePluginCommands &
  UpdaterPluginCommands &
  WindowPluginCommands;

export type Commands = ApplicationCommands & PluginCommands;
export type CommandName = keyof Commands;
export type { ArgsOf, Command } from "./call";

const callApplication = caller<ApplicationCommands>() as (name: string, args: Record<string, unknown>) => Promise<unknown>;

/** A command chosen by name at run time (the companion runner sends whichever control asked). */
export function callCommandByName(name: keyof ApplicationCommands & string, args: Record<string, unknown>): Promise<unknown> {
  return callApplication(name, args);
}
