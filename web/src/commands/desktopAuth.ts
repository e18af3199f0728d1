// Sign-in through the system browser (src/commands/desktop_auth.cpp).
import { caller, type Command, type NoArgs } from "./call";

export interface DesktopAuthCommands {
  /** Waits up to 300 s for the browser; answers the identity service's custom token. */
  start_browser_signin: Command<{ email?: string | null }, string>;
  /** Makes a waiting sign-in give up. */
  cancel_browser_signin: Command<NoArgs, null>;
}

const call = caller<DesktopAuthCommands>();

/** An e-mail that is blank after trimming adds nothing to the sign-in page's address. */
export const startBrowserSignin = (email: string | null) => call("start_browser_signin", { email });
export const cancelBrowserSignin = () => call("cancel_browser_signin");
