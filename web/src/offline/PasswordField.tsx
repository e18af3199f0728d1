// A password input with its own show-or-hide control.
import { useId, useState, type KeyboardEvent, type RefObject } from "react";
import { EyeIcon } from "../components/icons";

export interface PasswordFieldProps {
  label: string;
  placeholder: string;
  value: string;
  onChange: (value: string) => void;
  hint?: string;
  inputRef?: RefObject<HTMLInputElement | null>;
  onKeyDown?: (e: KeyboardEvent<HTMLInputElement>) => void;
  disabled?: boolean;
}

export function PasswordField(props: PasswordFieldProps) {
  const id = useId();
  const [shown, setShown] = useState(false);
  return (
    <div className="offline-field">
      <label htmlFor={id}>{props.label}</label>
      <div className="offline-field__row">
        <input className="cv-input cv-input--default" id={id} ref={props.inputRef} type={shown ? "text" : "password"} placeholder={props.placeholder}
          value={props.value} onChange={(e) => props.onChange(e.target.value)} onKeyDown={props.onKeyDown}
          autoComplete="off" disabled={props.disabled} aria-describedby={props.hint ? `${id}-hint` : undefined} />
        <button type="button" className="offline-field__toggle" aria-label={shown ? `Hide ${props.label}` : `Show ${props.label}`}
          aria-pressed={shown} onClick={() => setShown((s) => !s)}>
          <EyeIcon off={shown} />
        </button>
      </div>
      {props.hint && <p id={`${id}-hint`} className="offline-field__hint">{props.hint}</p>}
    </div>
  );
}
