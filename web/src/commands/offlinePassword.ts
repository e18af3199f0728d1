// The offline password of the signed-in user (src/commands/offline_password.cpp): the key that
// keeps local notes readable while the user is offline.
import { caller, type ArgsOf, type Command, type NoArgs } from "./call";

export interface OfflinePasswordStatus {
  is_set: boolean;
  is_unlocked: boolean;
}

export interface OfflinePasswordCommands {
  get_offline_password_status: Command<NoArgs, OfflinePasswordStatus>;
  setup_offline_password: Command<{ password: string; passwordConfirm: string }, null>;
  unlock_offline_session: Command<{ password: string }, null>;
  lock_offline_session: Command<NoArgs, null>;
  /** Also re-seals the user's notes to the new password. */
  change_offline_password: Command<
    { currentPassword: string; newPassword: string; newPasswordConfirm: string },
    null
  >;
  reset_offline_data: Command<NoArgs, null>;
}

const call = caller<OfflinePasswordCommands>();

export const getOfflinePasswordStatus = () => call("get_offline_password_status");
export const setupOfflinePassword = (args: ArgsOf<OfflinePasswordCommands, "setup_offline_password">) =>
  call("setup_offline_password", args);
export const unlockOfflineSession = (password: string) => call("unlock_offline_session", { password });
export const lockOfflineSession = () => call("lock_offline_session");
export const changeOfflinePassword = (args: ArgsOf<OfflinePasswordCommands, "change_offline_password">) =>
  call("change_offline_password", args);
export const resetOfflineData = () => call("reset_offline_data");
