// The Settings section: one page of tabs over everything a clinician tunes, with the lock that
// keeps recording settings unchanged while a visit is open, and the build information.
import "./settings.css";
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import type { SettingsSectionProps } from "../lib/workspace";
import { getAppDirPath } from "../commands/app";
import { getBuildIdentity, type BuildIdentity } from "../commands/lifecycle";
import { Button } from "../components/Button";
import { CheckIcon, ExternalLinkIcon } from "../components/icons";
import { AccountSettingsRows } from "./AccountSettingsRows";
import { OptionMenu } from "../components/settings/OptionMenu";
import { SettingRow, SettingsGroup, SwitchRow } from "../components/settings/SettingsControls";
import { appConfig } from "../identity/identity";
import { openExternalUrl } from "../lib/openExternalUrl";
import { COMPACT_KEY } from "../lib/workspace";
import { useAuthStore } from "../stores/authStore";
import { isVisitActive, runCompanionCommand, useCompanionStore } from "../stores/companionStore";
import { useSettingsStore } from "../stores/settingsStore";
import { AdvancedSettingsTab } from "./AdvancedSettingsTab";
import { PrivacySettingsPage } from "./PrivacySettingsPage";
import { ReadOnlyValueRow } from "./ReadOnlyValueRow";
import { RecordingSettingsTab } from "./RecordingSettingsTab";
import { LOCKED_DURING_VISIT, tabForKey, visibleTabs, type SettingsPageTab } from "./settingsTabs";

export const OVERLAY_POSITION_OPTIONS = [
  { value: "bottom", label: "Right side (default)" },
  { value: "top", label: "Top" },
];
const OVERLAY_VISIBILITY_OPTIONS = [
  { value: "always", label: "Always visible" },
  { value: "recording_only", label: "While recording" },
  { value: "hidden", label: "Hidden" },
];

export const VISIT_LOCK_TEXT = "Finish this visit to change recording settings. Pausing keeps the same visit open.";

/** The web application's address and host, from the built-in configuration. */
function webApplication(): { url: string; host: string } | null {
  const origin = appConfig()?.backend_origin;
  if (typeof origin !== "string" || !origin) return null;
  try {
    return { url: origin, host: new URL(origin).host };
  } catch {
    return null;
  }
}

function AppearanceTab() {
  const [compact, setCompact] = useState(() => localStorage.getItem(COMPACT_KEY) === "true");
  const position = useSettingsStore((s) => s.settings?.overlay_position);
  const visibility = useSettingsStore((s) => s.settings?.overlay_visibility);
  const positionUpdating = useSettingsStore((s) => s.isUpdating.overlay_position ?? false);
  const update = (key: string, value: unknown) => void useSettingsStore.getState().updateSetting(key, value);
  const changeCompact = (next: boolean) => {
    setCompact(next);
    localStorage.setItem(COMPACT_KEY, String(next));
    document.documentElement.dataset.compact = String(next);
  };
  return (
    <>
      <SettingsGroup title="Theme">
        <div className="theme-card" aria-current="true">
          <span className="theme-card__preview" role="img" aria-label="Charcoal theme selected">
            <span className="theme-card__swatch theme-card__swatch--charcoal" />
            <span className="theme-card__swatch theme-card__swatch--gray" />
            <span className="theme-card__swatch theme-card__swatch--red" />
          </span>
          <span className="theme-card__text">
            <strong>Charcoal</strong>
            <span>Neutral charcoal, soft gray, and Corvale red.</span>
          </span>
          <CheckIcon size={16} />
        </div>
      </SettingsGroup>
      <SettingsGroup title="Layout">
        <SwitchRow label="Compact note list" description="Fit more notes on your screen." checked={compact} onChange={changeCompact} grouped />
      </SettingsGroup>
      <SettingsGroup title="Overlay">
        <SettingRow title="Overlay visibility" description="A small pill with recording activity. Hover to reveal controls." grouped>
          <OptionMenu options={OVERLAY_VISIBILITY_OPTIONS}
            selectedValue={position === "none" ? "hidden" : (visibility ?? "always")}
            onSelect={(v) => update("overlay_visibility", v)} />
        </SettingRow>
        <SettingRow title="Overlay position"
          description="Defaults to the right edge, a quarter-screen above the bottom. Drag the pill to move it." grouped>
          <div className="overlay-position">
            <OptionMenu options={OVERLAY_POSITION_OPTIONS}
              selectedValue={position === "none" ? "bottom" : (position ?? "bottom")}
              disabled={positionUpdating} onSelect={(v) => update("overlay_position", v)} />
            <button type="button" className="reset-button" title="Reset Overlay position" aria-label="Reset Overlay position"
              onClick={() => void runCompanionCommand("change_overlay_position_setting", { position: "bottom" })}>
              ↺
            </button>
          </div>
        </SettingRow>
      </SettingsGroup>
    </>
  );
}

function AccountTab({ onPrivacy, visitActive }: { onPrivacy(): void; visitActive: boolean }) {
  const email = useAuthStore((s) => s.user?.email ?? "");
  const [message, setMessage] = useState("");
  const manage = async () => {
    setMessage("");
    const web = webApplication();
    try {
      if (!web) throw new Error("no address");
      await openExternalUrl(web.url);
    } catch {
      setMessage(`Couldn’t open your browser. Please visit ${web?.host ?? "the Corvale website"}.`);
    }
  };
  return (
    <>
      <section className="account-panel" aria-labelledby="account-panel-title">
        <h3 id="account-panel-title" className="settings-group__title">Your account</h3>
        <p className="account-panel__email">{email}</p>
        <Button variant="secondary" size="sm" onClick={() => void manage()}>
          Manage account on Corvale <ExternalLinkIcon size={14} />
        </Button>
        {message && (
          <p role="alert" className="setting-row__message">
            {message}
          </p>
        )}
      </section>
      <AccountSettingsRows onPrivacy={onPrivacy} visitActive={visitActive} />
    </>
  );
}

function DebugTab() {
  const [state, setState] = useState<{ path: string } | { error: string } | null>(null);
  useEffect(() => {
    let live = true;
    getAppDirPath().then(
      (path) => live && setState({ path }),
      (e: unknown) =>
        live && setState({ error: e instanceof Error ? `Error loading app directory: ${e.message}` : "Failed to load app directory" }),
    );
    return () => {
      live = false;
    };
  }, []);
  return (
    <SettingsGroup title="Debug">
      {state === null ? (
        <div className="loading-lines" aria-hidden="true">
          <span />
          <span />
        </div>
      ) : "error" in state ? (
        <div className="settings-error-box" role="alert">
          {state.error}
        </div>
      ) : (
        <ReadOnlyValueRow label="App Data Directory" description="Main directory where application data, settings, and models are stored"
          value={state.path} copyable monospace grouped />
      )}
    </SettingsGroup>
  );
}

export function SettingsPage({ shell, initialTab = "recording", recordingBusy = false }: Partial<SettingsSectionProps> & Pick<SettingsSectionProps, "shell">) {
  // The shell keeps the companion's snapshot current; the sign-out guard reads it as well as the
  // shell's busy flag.
  const visitActive = useCompanionStore((s) => isVisitActive(s.snapshot));
  const busy = recordingBusy || visitActive;
  const debug = useSettingsStore((s) => Boolean(s.settings?.debug_mode));
  const tabs = visibleTabs(debug);
  const [active, setActive] = useState<SettingsPageTab>(initialTab);
  const [build, setBuild] = useState<BuildIdentity | null>(null);
  const tabRefs = useRef(new Map<SettingsPageTab, HTMLButtonElement>());
  const listRef = useRef<HTMLDivElement>(null);

  // A navigation to a tab (the tray's Settings, "Manage privacy" elsewhere) while the page is shown.
  useEffect(() => setActive(initialTab), [initialTab]);

  useEffect(() => {
    let live = true;
    getBuildIdentity().then(
      (identity) => live && setBuild(identity),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  // The debug tab going away while shown leaves the first tab.
  const shown: SettingsPageTab = tabs.some((t) => t.id === active) ? active : "recording";

  const choose = (id: SettingsPageTab, focus = false) => {
    setActive(id);
    listRef.current?.closest(".workspace-scroll")?.scrollTo?.({ top: 0 });
    if (focus) tabRefs.current.get(id)?.focus();
  };
  const onKey = (e: KeyboardEvent<HTMLButtonElement>) => {
    const next = tabForKey(tabs, shown, e.key);
    if (!next) return;
    e.preventDefault();
    choose(next, true);
  };

  const locked = busy && LOCKED_DURING_VISIT.has(shown);
  let content;
  switch (shown) {
    case "recording":
      content = (
        <>
          <div className="settings-callout">
            <div>
              <strong>Permissions &amp; setup</strong>
              <p>Microphone, call audio, and inserting into other apps.</p>
            </div>
            <Button variant="secondary" size="sm" onClick={shell.openSetup}>
              Manage
            </Button>
          </div>
          <RecordingSettingsTab />
        </>
      );
      break;
    case "privacy":
      content = <PrivacySettingsPage />;
      break;
    case "appearance":
      content = <AppearanceTab />;
      break;
    case "account":
      content = <AccountTab onPrivacy={() => choose("privacy")} visitActive={busy} />;
      break;
    case "advanced":
      content = <AdvancedSettingsTab />;
      break;
    case "debug":
      content = <DebugTab />;
      break;
  }

  return (
    <div className="settings-page">
      <header className="settings-page__header">
        <p className="settings-page__eyebrow">MAKE YOURSELF AT HOME</p>
        <h2 className="settings-page__title">Settings</h2>
        <p className="settings-page__lead">Your workflow, just the way you like it.</p>
      </header>
      <div role="tablist" aria-label="Settings sections" className="settings-tabs" ref={listRef}>
        {tabs.map((t) => (
          <button key={t.id} type="button" role="tab" id={`settings-tab-${t.id}`} aria-controls="settings-panel"
            aria-selected={t.id === shown} tabIndex={t.id === shown ? 0 : -1}
            className={`settings-tabs__tab${t.id === shown ? " is-active" : ""}`}
            ref={(el) => {
              if (el) tabRefs.current.set(t.id, el);
              else tabRefs.current.delete(t.id);
            }}
            onClick={() => choose(t.id)} onKeyDown={onKey}>
            {t.label}
          </button>
        ))}
      </div>
      <div role="tabpanel" id="settings-panel" aria-labelledby={`settings-tab-${shown}`} className="settings-panel">
        {locked && (
          <p className="settings-visit-lock" role="status">
            {VISIT_LOCK_TEXT}
          </p>
        )}
        {locked ? (
          <fieldset disabled className="settings-lock">
            {content}
          </fieldset>
        ) : (
          content
        )}
      </div>
      {build && (
        <details className="build-info">
          <summary>{`Corvale ${build.version} · Build information`}</summary>
          <p>{build.buildId}</p>
          <p>{build.executable ?? ""}</p>
        </details>
      )}
    </div>
  );
}
