// The controls the settings pages are built from: group, row, switch row, mode card and reset.
import { createContext, useContext, useEffect, useId, useRef, useState, type ReactNode } from "react";

export interface SettingRowContextValue {
  title: string;
  titleId: string;
  descriptionId?: string;
}

export const SettingRowContext = createContext<SettingRowContextValue | null>(null);
export const useSettingRow = () => useContext(SettingRowContext);

export function SettingsGroup(props: { title?: string; description?: string; children: ReactNode }) {
  return (
    <section className="settings-group">
      {props.title && <h3 className="settings-group__title">{props.title}</h3>}
      {props.description && <p className="settings-group__description">{props.description}</p>}
      <div className="settings-group__surface">{props.children}</div>
    </section>
  );
}

export interface SettingRowProps {
  title: string;
  description?: string;
  descriptionMode?: "inline" | "tooltip";
  grouped?: boolean;
  layout?: "horizontal" | "stacked";
  disabled?: boolean;
  children?: ReactNode;
}

function RowTooltip({ title, description }: { title: string; description: string }) {
  const [shown, setShown] = useState(false);
  const area = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    if (!shown) return;
    const onDown = (e: MouseEvent) => {
      if (area.current && !area.current.contains(e.target as Node)) setShown(false);
    };
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && setShown(false);
    window.addEventListener("mousedown", onDown);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("mousedown", onDown);
      window.removeEventListener("keydown", onKey);
    };
  }, [shown]);
  return (
    <span ref={area} className="setting-row__info" onMouseEnter={() => setShown(true)} onMouseLeave={() => setShown(false)}>
      <button type="button" className="setting-row__info-button" aria-label={`About ${title}`} aria-expanded={shown}
        onClick={() => setShown((s) => !s)} onBlur={() => setShown(false)}>
        i
      </button>
      {shown && <span role="tooltip" className="setting-row__tooltip">{description}</span>}
    </span>
  );
}

export function SettingRow(props: SettingRowProps) {
  const titleId = useId();
  const descriptionId = useId();
  const mode = props.descriptionMode ?? "inline";
  const inline = mode === "inline" && Boolean(props.description);
  const classes = [
    "setting-row",
    props.grouped ? "setting-row--grouped" : "setting-row--standalone",
    props.layout === "stacked" ? "setting-row--stacked" : "setting-row--horizontal",
    props.disabled ? "setting-row--disabled" : "",
  ].join(" ");
  return (
    <SettingRowContext.Provider value={{ title: props.title, titleId, descriptionId: inline ? descriptionId : undefined }}>
      <div className={classes} aria-disabled={props.disabled || undefined}>
        <div className="setting-row__text">
          <div className="setting-row__title-line">
            <span id={titleId} className="setting-row__title">{props.title}</span>
            {mode === "tooltip" && props.description && <RowTooltip title={props.title} description={props.description} />}
          </div>
          {inline && <p id={descriptionId} className="setting-row__description">{props.description}</p>}
        </div>
        <div className="setting-row__control">{props.children}</div>
      </div>
    </SettingRowContext.Provider>
  );
}

export interface SwitchRowProps {
  checked: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
  updating?: boolean;
  label: string;
  description?: string;
  descriptionMode?: "inline" | "tooltip";
  grouped?: boolean;
}

function Switch({ checked, onChange, disabled, updating }: Pick<SwitchRowProps, "checked" | "onChange" | "disabled" | "updating">) {
  const row = useSettingRow();
  return (
    <label className={`switch${checked ? " switch--on" : ""}`}>
      <input type="checkbox" role="switch" checked={checked} aria-checked={checked}
        aria-labelledby={row?.titleId} aria-describedby={row?.descriptionId} aria-busy={updating || undefined}
        disabled={disabled || updating} onChange={(e) => onChange(e.target.checked)} />
      <span className="switch__thumb">{updating && <span className="spinner" aria-hidden="true" />}</span>
    </label>
  );
}

export function SwitchRow(props: SwitchRowProps) {
  return (
    <SettingRow title={props.label} description={props.description} descriptionMode={props.descriptionMode}
      grouped={props.grouped} disabled={props.disabled}>
      <Switch checked={props.checked} onChange={props.onChange} disabled={props.disabled} updating={props.updating} />
    </SettingRow>
  );
}

export function ModeCard(props: {
  selected: boolean;
  onClick: () => void;
  icon?: ReactNode;
  title: string;
  disabled?: boolean;
  updating?: boolean;
}) {
  return (
    <button type="button" className={`mode-card${props.selected ? " mode-card--selected" : ""}`} aria-pressed={props.selected}
      disabled={props.disabled || props.updating} onClick={props.onClick}>
      {props.icon && <span className="mode-card__icon">{props.icon}</span>}
      <span className="mode-card__title">{props.title}</span>
      {props.updating ? <span className="spinner" aria-hidden="true" /> : props.selected ? <span className="mode-card__check" aria-hidden="true">✓</span> : null}
    </button>
  );
}

export function ResetButton(props: { onClick: () => void; disabled?: boolean }) {
  return (
    <button type="button" className="reset-button" aria-label="Reset to default" title="Reset to default"
      disabled={props.disabled} onClick={props.onClick}>
      ↺
    </button>
  );
}
