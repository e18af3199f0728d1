// A drop-down list with optional search, drawn fixed to the window above the page's scrolling
// containers. Ranking, placement and key moves are in optionMenuLogic.
import { useCallback, useEffect, useId, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { createPortal } from "react-dom";
import { computePlacement, nextFocus, opensUpwardEarly, rankOptions, type MenuVariant, type Option, type Placement } from "./optionMenuLogic";
import { useSettingRow } from "./SettingsControls";

export interface OptionMenuProps {
  options: Option[];
  selectedValue?: string | null;
  onSelect: (value: string) => void;
  className?: string;
  placeholder?: string;
  disabled?: boolean;
  onRefresh?: () => void;
  searchable?: boolean;
  wrapLabels?: boolean;
  label?: string;
  variant?: MenuVariant;
  /** The trigger's tooltip in place of the chosen option's label. */
  title?: string;
}

export function OptionMenu(props: OptionMenuProps) {
  const { options, selectedValue, onSelect, disabled = false, searchable = false, variant = "default" } = props;
  const placeholder = props.placeholder ?? "Select an option...";
  const row = useSettingRow();
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const [placement, setPlacement] = useState<Placement | null>(null);
  const [focused, setFocused] = useState(-1);
  const triggerRef = useRef<HTMLButtonElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const optionRefs = useRef<(HTMLButtonElement | null)[]>([]);
  const listId = useId();

  const selected = options.find((o) => o.value === selectedValue);
  const listed = useMemo(() => rankOptions(options, search), [options, search]);
  const name = props.label ?? row?.title;

  const place = useCallback(() => {
    const t = triggerRef.current?.getBoundingClientRect();
    if (t) setPlacement(computePlacement(t, window.innerWidth, window.innerHeight, variant));
  }, [variant]);

  const close = useCallback((focusTrigger: boolean) => {
    setOpen(false);
    setFocused(-1);
    if (focusTrigger) triggerRef.current?.focus();
  }, []);

  const toggle = () => {
    if (disabled) return;
    if (!open) {
      props.onRefresh?.();
      setSearch("");
      const t = triggerRef.current?.getBoundingClientRect();
      if (t) setPlacement((p) => ({ ...(p ?? { left: t.left, width: t.width, maxHeight: 340 }), upward: opensUpwardEarly(t, window.innerHeight) }));
    }
    setOpen((o) => !o);
  };

  useEffect(() => {
    if (disabled && open) close(false);
  }, [disabled, open, close]);

  useLayoutEffect(() => {
    if (!open) return;
    place();
    const onDown = (e: MouseEvent) => {
      const target = e.target as Node;
      if (triggerRef.current?.contains(target) || menuRef.current?.contains(target)) return;
      close(false);
    };
    window.addEventListener("resize", place);
    window.addEventListener("scroll", place, true);
    window.addEventListener("mousedown", onDown);
    return () => {
      window.removeEventListener("resize", place);
      window.removeEventListener("scroll", place, true);
      window.removeEventListener("mousedown", onDown);
    };
  }, [open, place, close]);

  useEffect(() => {
    if (!open) return;
    if (searchable) {
      searchRef.current?.focus();
      return;
    }
    const index = Math.max(0, listed.findIndex((o) => o.value === selectedValue));
    setFocused(listed.length ? index : -1);
    optionRefs.current[index]?.focus();
    // Only on opening: later changes of the list keep the focus where the user moved it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  const choose = (value: string) => {
    onSelect(value);
    close(true);
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "Escape" && open) {
      e.preventDefault();
      close(true);
      return;
    }
    if (e.key === "Tab" && open) {
      close(true);
      return;
    }
    if (!["ArrowDown", "ArrowUp", "Home", "End"].includes(e.key)) return;
    if ((e.key === "Home" || e.key === "End") && e.target === searchRef.current) return;
    e.preventDefault();
    if (!open) {
      toggle();
      return;
    }
    const next = nextFocus(e.key, focused, listed.length);
    setFocused(next);
    optionRefs.current[next]?.focus();
  };

  const style = placement
    ? {
        position: "fixed" as const,
        left: placement.left,
        width: placement.width,
        maxHeight: placement.maxHeight,
        ...(placement.upward ? { bottom: placement.bottom } : { top: placement.top }),
      }
    : undefined;
  const q = search.trim().toLowerCase();

  return (
    <div className={`option-menu ${props.className ?? ""}`} onKeyDown={onKeyDown}>
      <button ref={triggerRef} type="button" className="option-menu__trigger" disabled={disabled}
        title={props.title ?? selected?.label} aria-haspopup="listbox" aria-expanded={open}
        aria-label={props.label ?? (row ? undefined : placeholder)} aria-labelledby={!props.label && row ? row.titleId : undefined}
        aria-describedby={row?.descriptionId} onClick={toggle}>
        <span className="option-menu__value">{selected?.label ?? placeholder}</span>
        <span className={`option-menu__chevron${open ? " option-menu__chevron--open" : ""}`} aria-hidden="true">▾</span>
      </button>
      {open &&
        createPortal(
          <div ref={menuRef} className={`option-menu__popup option-menu__popup--${variant}`} style={style}>
            {searchable && (
              <input ref={searchRef} className="option-menu__search" type="text" value={search}
                aria-label={`Search ${name ?? "options"}`}
                placeholder={variant === "template" ? "Search templates…" : "Search…"}
                onChange={(e) => setSearch(e.target.value)} />
            )}
            <div id={listId} role="listbox" aria-label={name ?? "Options"} className="option-menu__list">
              {listed.length === 0 ? (
                <div className="option-menu__empty">{q ? `No matches for “${q}”` : "No options available"}</div>
              ) : (
                listed.map((o, i) => (
                  <button key={`${o.id ?? o.value}-${i}`} ref={(el) => { optionRefs.current[i] = el; }}
                    type="button" role="option" aria-selected={o.value === selectedValue}
                    className={`option-menu__option${props.wrapLabels ? " option-menu__option--wrap" : ""}`}
                    onFocus={() => setFocused(i)} onClick={() => choose(o.value)}>
                    <span className="option-menu__label">{o.label}</span>
                    {o.value === selectedValue ? (
                      <span className="option-menu__check" aria-hidden="true">✓</span>
                    ) : o.group === "user" ? (
                      <span className="option-menu__mine" title="Your template">•</span>
                    ) : null}
                  </button>
                ))
              )}
            </div>
          </div>,
          document.body,
        )}
    </div>
  );
}
