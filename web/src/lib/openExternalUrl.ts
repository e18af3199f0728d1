// Opens an address in the desktop's default browser, never in the window.
import { openerOpenUrl } from "../commands/plugins/opener";

export function openExternalUrl(url: string): Promise<null> {
  return openerOpenUrl(url);
}
