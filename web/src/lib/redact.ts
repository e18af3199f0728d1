// Log previews of user text: personal data replaced, the length held to a preview.

const EMAIL = /[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,}/gi;
const PHONE = /\+?\d[\d\s().-]{6,}\d/g;
const LONG_ID = /\b\d{8,}\b/g;
const ADDRESS = /\b\d{1,5}\s+(?:[A-Za-z]+\s){1,3}(?:Street|St|Ave|Avenue|Rd|Road|Blvd|Drive|Dr)\b/gi;
const MAX_PREVIEW = 160;

/** A preview of a text for the back-end log with personal data replaced. */
export function redactForLog(text: string): string {
  let out = text.replace(/\s+/g, " ").trim();
  out = out.replace(EMAIL, "[redacted-email]");
  out = out.replace(PHONE, "[redacted-phone]");
  out = out.replace(LONG_ID, "[redacted-id]");
  out = out.replace(ADDRESS, "[redacted-address]");
  return out.length > MAX_PREVIEW ? `${out.slice(0, MAX_PREVIEW)} …` : out;
}
