import { openerOpenUrl } from "../commands/plugins/opener";

/**
 * Opens an address in the desktop's default program (the pages' capability allows mailto:, tel:,
 * http: and https:). Rejects with the opener's refusal.
 */
export function openExternalUrl(url: string): Promise<null> {
  return openerOpenUrl(url);
}
