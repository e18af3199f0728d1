// The model menu: the downloaded speech models to choose from, and the others to download.
import type { KeyboardEvent } from "react";
import type { ModelInfo } from "../commands/models";
import { TrashIcon } from "../components/icons";
import { RECOMMENDED_MODEL_ID, type DownloadProgress } from "./modelStatus";

export interface ModelMenuProps {
  models: readonly ModelInfo[];
  currentId: string;
  progress: Readonly<Record<string, DownloadProgress>>;
  onSelect(id: string): void;
  onDownload(id: string): void;
  onDelete(id: string): void;
}

const activates = (e: KeyboardEvent) => e.key === "Enter" || e.key === " ";

export function ModelMenu({ models, currentId, progress, onSelect, onDownload, onDelete }: ModelMenuProps) {
  const entries = models.filter((m) => m.engine_type !== "Uzu");
  const downloaded = entries.filter((m) => m.is_downloaded);
  const others = entries.filter((m) => !m.is_downloaded);
  const firstRun = entries.length > 0 && downloaded.length === 0;
  const percent = (id: string) => Math.round(Math.max(0, Math.min(100, progress[id]?.percentage ?? 0)));

  return (
    <div className="model-menu" role="menu" aria-label="Transcription models">
      {entries.length === 0 && <p className="model-menu__empty">No models available</p>}
      {firstRun && (
        <div className="model-menu__welcome">
          <strong>Welcome to Corvale!</strong>
          <p>Download a model below to get started with transcription.</p>
        </div>
      )}
      {downloaded.length > 0 && (
        <>
          <h4 className="model-menu__header">Available Transcription Models</h4>
          {downloaded.map((m) => {
            const busy = Boolean(progress[m.id]);
            const choose = () => !busy && onSelect(m.id);
            return (
              <div key={m.id} role="menuitem" tabIndex={0} aria-disabled={busy || undefined}
                className={`model-menu__row${m.id === currentId ? " model-menu__row--active" : ""}`}
                onClick={choose}
                onKeyDown={(e) => {
                  if (e.target !== e.currentTarget || !activates(e)) return;
                  e.preventDefault();
                  choose();
                }}>
                <div className="model-menu__text">
                  <span className="model-menu__name">{m.name}</span>
                  <span className="model-menu__description">{m.description}</span>
                </div>
                <span className="model-menu__state">{m.id === currentId ? "Active" : "Available"}</span>
                <button type="button" className="icon-button" title={`Delete ${m.name}`} aria-label={`Delete ${m.name}`}
                  onClick={(e) => {
                    e.stopPropagation();
                    onDelete(m.id);
                  }}>
                  <TrashIcon size={14} />
                </button>
              </div>
            );
          })}
        </>
      )}
      {others.length > 0 && (
        <>
          {(downloaded.length > 0 || firstRun) && <hr className="model-menu__divider" />}
          <h4 className="model-menu__header">{firstRun ? "Choose a Transcription Model" : "Download Transcription Models"}</h4>
          {others.map((m) => {
            const busy = Boolean(progress[m.id]);
            const start = () => !busy && onDownload(m.id);
            return (
              <div key={m.id} role="menuitem" tabIndex={0} aria-disabled={busy || undefined}
                className={`model-menu__row${busy ? " model-menu__row--busy" : ""}`}
                onClick={start}
                onKeyDown={(e) => {
                  if (!activates(e)) return;
                  e.preventDefault();
                  start();
                }}>
                <div className="model-menu__text">
                  <span className="model-menu__name">
                    {m.name}
                    {m.id === RECOMMENDED_MODEL_ID && <span className="badge">Recommended</span>}
                  </span>
                  <span className="model-menu__description">{m.description}</span>
                  {busy && (
                    <div className="progress-bar progress-bar--tiny" role="progressbar" aria-label={m.name}
                      aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent(m.id)}>
                      <div className="progress-bar__fill" style={{ width: `${percent(m.id)}%` }} />
                    </div>
                  )}
                </div>
                <span className="model-menu__state">{busy ? `${percent(m.id)}%` : "Download"}</span>
              </div>
            );
          })}
        </>
      )}
    </div>
  );
}
