// The build identity and the restart (src/commands/lifecycle.cpp).
import { caller, type Command, type NoArgs } from "./call";

export interface BuildIdentity {
  buildId: string;
  executable: string | null;
  /** This launch was asked to reopen the setup (--resume-setup). */
  resumeSetup: boolean;
  version: string;
}

export interface LifecycleCommands {
  get_build_identity: Command<NoArgs, BuildIdentity>;
  /**
   * Asks the application to exit and a script to open it again; refused first of all with "Finish
   * your recording and let the note save before restarting." while a recording is current.
   */
  restart_current_app: Command<{ resumeSetup: boolean }, null>;
}

const call = caller<LifecycleCommands>();

export const getBuildIdentity = () => call("get_build_identity");
export const restartCurrentApp = (resumeSetup: boolean) => call("restart_current_app", { resumeSetup });
