// A stacked row showing a value the user can read and, where allowed, copy.
import { useEffect, useRef, useState } from "react";
import { clipboardWriteText } from "../commands/plugins/clipboardManager";
import { SettingRow } from "../components/settings/SettingsControls";

export const COPIED_MS = 1500;

export interface ReadOnlyValueRowProps {
  label: string;
  description?: string;
  value?: string | null;
  descriptionMode?: "inline" | "tooltip";
  grouped?: boolean;
  placeholder?: string;
  copyable?: boolean;
  monospace?: boolean;
  onCopy?: (value: string) => void;
}

async function writeText(value: string): Promise<boolean> {
  try {
    await clipboardWriteText(value);
    return true;
  } catch {
    try {
      await navigator.clipboard.writeText(value);
      return true;
    } catch {
      return false;
    }
  }
}

export function ReadOnlyValueRow(props: ReadOnlyValueRowProps) {
  const { value, placeholder = "Not available", copyable = false, monospace = false } = props;
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const copy = async () => {
    if (!value || !(await writeText(value))) return;
    setCopied(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
    props.onCopy?.(value);
  };
  return (
    <SettingRow title={props.label} description={props.description} descriptionMode={props.descriptionMode}
      grouped={props.grouped} layout="stacked">
      <div className="read-only-value">
        <span className={`read-only-value__text${monospace ? " read-only-value__text--mono" : ""}${value ? "" : " settings-muted"}`}>
          {value || placeholder}
        </span>
        {copyable && value && (
          <button type="button" className="cv-button cv-button--secondary cv-button--sm" title="Copy" aria-label="Copy"
            onClick={() => void copy()}>
            {copied ? "✓" : "Copy"}
          </button>
        )}
      </div>
    </SettingRow>
  );
}
