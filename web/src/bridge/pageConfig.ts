// The page configuration the host writes into each page as a data block (script
// "corvale-config", never run): the pages read it without a request of their own, and ask
// /app-config.json only when a page was served without it.

/** The inlined configuration, or null when the page carries none (or it does not parse). */
export function inlinePageConfig<T>(): T | null {
  if (typeof document === "undefined") return null;
  const text = document.getElementById("corvale-config")?.textContent;
  if (!text) return null;
  try {
    return JSON.parse(text) as T;
  } catch {
    return null;
  }
}

/** The configuration: inlined, else fetched from the host. */
export async function readPageConfig<T>(): Promise<T> {
  const inline = inlinePageConfig<T>();
  if (inline !== null) return inline;
  const response = await fetch("/app-config.json");
  return (await response.json()) as T;
}
