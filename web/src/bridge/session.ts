// The page's identity on the loopback bridge: its window label and the token that every call and
// the event socket carry. The token arrives in the address's fragment and is kept for the page's
// life (and across a reload of the same tab), never left in the visible address.

const TOKEN_KEY = "corvale-ipc-token";

export interface Session {
  token: string;
  label: string;
}

let session: Session | null = null;

export function readSession(): Session {
  if (session) return session;
  const url = new URL(window.location.href);
  const label = url.searchParams.get("label") ?? "main";
  let token = url.hash.replace(/^#/, "");
  if (token) {
    try {
      window.sessionStorage.setItem(TOKEN_KEY, token);
    } catch {
      // A page without session storage keeps the token in memory only.
    }
    url.hash = "";
    window.history.replaceState(window.history.state, "", url.pathname + url.search);
  } else {
    try {
      token = window.sessionStorage.getItem(TOKEN_KEY) ?? "";
    } catch {
      token = "";
    }
  }
  session = { token, label };
  return session;
}

/** The label of the window this page runs in ("main", "recording_overlay", "recording_controls"). */
export function currentLabel(): string {
  return readSession().label;
}

/** For tests: forget the session. */
export function resetSessionForTests(): void {
  session = null;
}
