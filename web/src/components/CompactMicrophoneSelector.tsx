// The compact microphone list box of the controls panel and the workspace: the stored choice, the
// system default with the device it stands for, a stored device that is gone, and a list that is
// read again whenever it may have changed (mount, focus, opening, the refresh button).
import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
} from "react";
import { createPortal } from "react-dom";
import { getAvailableMicrophones, type AudioDevice } from "../commands/audio";
import type { CompanionSnapshot } from "../commands/overlay";
import { withTimeout } from "../lib/withTimeout";
import { isVisitActive, runCompanionCommand } from "../stores/companionStore";

export const MICROPHONES_MS = 5000;
export const MICROPHONES_TIMEOUT_MESSAGE = "Microphones unavailable";

const isDefaultName = (name: string | null | undefined) => !name || name.toLowerCase() === "default";

export interface MicrophoneOption {
  value: string;
  label: string;
}

export interface MicrophoneView {
  selectedKey: string;
  shown: string;
  tooltip: string;
  options: MicrophoneOption[];
}

/** The listed devices by name: no "default" entries, a repeated name at its first place with its last data. */
export function microphoneChoices(devices: readonly AudioDevice[]): AudioDevice[] {
  const byName = new Map<string, AudioDevice>();
  for (const d of devices) {
    if (isDefaultName(d.name)) continue;
    byName.set(d.name, d);
  }
  return [...byName.values()];
}

/** What the control shows for this snapshot and device list. */
export function microphoneView(
  snapshot: CompanionSnapshot | null,
  devices: readonly AudioDevice[],
  loadFailed: boolean,
  disabled: boolean,
  /** The list was read after the stored choice was made: a device missing from it is gone. */
  listCurrent = true,
): MicrophoneView {
  const stored = snapshot?.settings?.selected_microphone ?? "";
  const selectedKey = isDefaultName(stored) ? "default" : stored;
  const choices = microphoneChoices(devices);
  const systemName =
    (isVisitActive(snapshot) && snapshot?.activeMicrophone) || choices.find((c) => c.is_default)?.name || null;
  const missing = selectedKey !== "default" && !choices.some((c) => c.name === selectedKey);
  const defaultLabel =
    loadFailed && !systemName ? "System default (refresh inputs)" : `System default${systemName ? ` · ${systemName}` : ""}`;
  const missingLabel = devices.length > 0 && listCurrent ? `${selectedKey} (unavailable)` : selectedKey;
  const shown = selectedKey === "default" ? defaultLabel : missing ? missingLabel : selectedKey;
  let tooltip: string;
  if (disabled) {
    tooltip = `Microphone: ${snapshot?.activeMicrophone || stored || "System default"}. Finish this visit to change input.`;
  } else if (loadFailed) {
    tooltip = "Could not load microphones. Refresh to retry.";
  } else {
    tooltip = `Microphone: ${shown}`;
  }
  const options: MicrophoneOption[] = [{ value: "default", label: defaultLabel }];
  if (missing) options.push({ value: selectedKey, label: missingLabel });
  for (const c of choices) options.push({ value: c.name, label: c.name });
  return { selectedKey, shown, tooltip, options };
}

export interface TriggerRect {
  top: number;
  bottom: number;
  left: number;
  width: number;
}

export interface ListPlacement {
  upward: boolean;
  left: number;
  width: number;
  maxHeight: number;
  /** Downwards: the list's top; upwards: its bottom's distance from the window's bottom. */
  top?: number;
  bottom?: number;
}

const MARGIN = 8;

/** Where the list goes so that it fits the window beside the trigger. */
export function placeMicrophoneList(trigger: TriggerRect, windowWidth: number, windowHeight: number): ListPlacement {
  const below = windowHeight - trigger.bottom - MARGIN;
  const above = trigger.top - MARGIN;
  const upward = below < 160 && above > below;
  const width = Math.min(Math.max(trigger.width + 24, 210), windowWidth - 16);
  const left = Math.max(MARGIN, Math.min(trigger.left, windowWidth - MARGIN - width));
  const maxHeight = Math.min(240, Math.max(76, (upward ? above : below) - 6));
  return upward
    ? { upward, left, width, maxHeight, bottom: windowHeight - trigger.top + 5 }
    : { upward, left, width, maxHeight, top: trigger.bottom + 5 };
}

export interface CompactMicrophoneSelectorProps {
  snapshot: CompanionSnapshot | null;
  disabled?: boolean;
  onSelect?: (deviceName: string) => void;
}

export function CompactMicrophoneSelector({ snapshot, disabled = false, onSelect }: CompactMicrophoneSelectorProps) {
  const [devices, setDevices] = useState<AudioDevice[]>([]);
  const [loadFailed, setLoadFailed] = useState(false);
  const [loading, setLoading] = useState(false);
  const [open, setOpen] = useState(false);
  const [placement, setPlacement] = useState<ListPlacement | null>(null);
  const requests = useRef(0);
  // The stored choice when the list was last asked for, and when it last answered.
  const stored = snapshot?.settings?.selected_microphone ?? "";
  const storedRef = useRef(stored);
  storedRef.current = stored;
  const [listedFor, setListedFor] = useState<string | null>(null);
  const mounted = useRef(false);
  const loadingRef = useRef(false);
  const triggerRef = useRef<HTMLButtonElement>(null);
  const wrapRef = useRef<HTMLDivElement>(null);
  const listRef = useRef<HTMLDivElement>(null);

  const load = useCallback(() => {
    const request = ++requests.current;
    const askedFor = storedRef.current;
    loadingRef.current = true;
    setLoading(true);
    const current = () => mounted.current && request === requests.current;
    withTimeout(getAvailableMicrophones(), MICROPHONES_MS, MICROPHONES_TIMEOUT_MESSAGE).then(
      (list) => {
        if (!current()) return;
        setDevices(Array.isArray(list) ? list : []);
        setListedFor(askedFor);
        setLoadFailed(false);
        loadingRef.current = false;
        setLoading(false);
      },
      () => {
        if (!current()) return;
        setLoadFailed(true);
        loadingRef.current = false;
        setLoading(false);
      },
    );
  }, []);

  useEffect(() => {
    mounted.current = true;
    load();
    return () => {
      mounted.current = false;
      requests.current += 1;
    };
  }, [load]);

  useEffect(() => {
    if (disabled) return;
    const onFocus = () => load();
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [disabled, load]);

  // A device chosen elsewhere (plugged in after this page read its list, chosen in Settings) is
  // looked for again before it is called unavailable.
  useEffect(() => {
    if (isDefaultName(stored) || listedFor === stored) return;
    if (!microphoneChoices(devices).some((d) => d.name === stored)) load();
    else setListedFor(stored);
    // Only a new choice asks again; the list's own answer must not.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [stored, load]);

  const blocked = disabled || !snapshot || (loading && devices.length === 0);
  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);

  const place = useCallback(() => {
    const t = triggerRef.current;
    if (!t) return;
    const r = t.getBoundingClientRect();
    setPlacement(placeMicrophoneList(r, window.innerWidth, window.innerHeight));
  }, []);

  useLayoutEffect(() => {
    if (!open) return;
    place();
    window.addEventListener("resize", place);
    window.addEventListener("scroll", place, true);
    return () => {
      window.removeEventListener("resize", place);
      window.removeEventListener("scroll", place, true);
    };
  }, [open, place]);

  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      const target = e.target as Node | null;
      if (target && (wrapRef.current?.contains(target) || listRef.current?.contains(target))) return;
      setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopImmediatePropagation();
      setOpen(false);
      triggerRef.current?.focus();
    };
    document.addEventListener("mousedown", onPress, true);
    window.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("mousedown", onPress, true);
      window.removeEventListener("keydown", onKey, true);
    };
  }, [open]);

  const view = microphoneView(snapshot, devices, loadFailed, disabled, isDefaultName(stored) || listedFor === stored);

  // The list sits at the end of the page, far from the trigger in the Tab order: the focus goes
  // into it when it opens, and the arrow keys move between its options.
  const shownList = open && !blocked && placement !== null;
  useEffect(() => {
    if (!shownList) return;
    const options = listOptions(listRef.current);
    (options.find((o) => o.getAttribute("aria-selected") === "true") ?? options[0])?.focus();
  }, [shownList]);
  const onListKeyDown = (e: ReactKeyboardEvent<HTMLDivElement>) => {
    const options = listOptions(listRef.current);
    const at = options.indexOf(document.activeElement as HTMLButtonElement);
    let next: number;
    if (e.key === "ArrowDown") next = at < 0 ? 0 : Math.min(at + 1, options.length - 1);
    else if (e.key === "ArrowUp") next = at < 0 ? 0 : Math.max(at - 1, 0);
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = options.length - 1;
    else return;
    e.preventDefault();
    options[next]?.focus();
  };

  const toggle = () => {
    if (blocked) return;
    if (!open && !loadingRef.current) load();
    setOpen((o) => !o);
  };

  const choose = (value: string) => {
    setOpen(false);
    if (onSelect) onSelect(value);
    else void runCompanionCommand("set_selected_microphone", { deviceName: value });
    triggerRef.current?.focus();
  };

  const list =
    shownList && placement
      ? createPortal(
          <div
            ref={listRef}
            className={`mic-select__list${placement.upward ? " is-upward" : ""}`}
            style={{
              position: "fixed",
              left: placement.left,
              width: placement.width,
              top: placement.top,
              bottom: placement.bottom,
              maxHeight: placement.maxHeight,
            }}
          >
            <div role="listbox" aria-label="Microphone input" className="mic-select__options" onKeyDown={onListKeyDown}>
              {view.options.map((o) => {
                const selected = o.value === view.selectedKey;
                return (
                  <button
                    key={o.value}
                    type="button"
                    role="option"
                    aria-selected={selected}
                    title={o.label}
                    className={`mic-select__option${selected ? " is-selected" : ""}`}
                    onClick={() => choose(o.value)}
                  >
                    <span className="mic-select__check" aria-hidden="true">
                      {selected ? "✓" : ""}
                    </span>
                    <span className="mic-select__label">{o.label}</span>
                  </button>
                );
              })}
            </div>
            <button type="button" className="mic-select__refresh" disabled={loading} onClick={() => load()}>
              <span className={`mic-select__refresh-icon${loading ? " is-spinning" : ""}`} aria-hidden="true">
                ↻
              </span>
              {loadFailed ? "Retry loading inputs" : "Refresh inputs"}
            </button>
          </div>,
          document.body,
        )
      : null;

  return (
    <div ref={wrapRef} className="mic-select" title={view.tooltip}>
      <button
        ref={triggerRef}
        type="button"
        className="mic-select__trigger"
        disabled={blocked}
        aria-haspopup="listbox"
        aria-expanded={open && !blocked}
        onClick={toggle}
      >
        <MicIcon />
        <span className="mic-select__value">{view.shown}</span>
        <span className="mic-select__chevron" aria-hidden="true">
          ▾
        </span>
      </button>
      {list}
    </div>
  );
}

const listOptions = (list: HTMLElement | null) =>
  list ? [...list.querySelectorAll<HTMLButtonElement>('[role="option"]')] : [];

function MicIcon() {
  return (
    <svg className="mic-select__icon" width="12" height="12" viewBox="0 0 24 24" aria-hidden="true">
      <rect x="9" y="3" width="6" height="11" rx="3" fill="none" stroke="currentColor" strokeWidth="2" />
      <path d="M5 11a7 7 0 0 0 14 0M12 18v3" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" />
    </svg>
  );
}
