// The transcription model control: a status button over a menu of the catalogue's speech models,
// and the progress bars of running downloads. The catalogue and the model events are the truth;
// the maps here only show progress while the control is on screen.
import { useCallback, useEffect, useRef, useState } from "react";
import { listenGuarded, type UnlistenFn } from "../events/socket";
import { logMessage } from "../commands/app";
import {
  deleteModel,
  downloadModel,
  getAvailableModels,
  getCurrentModel,
  setActiveModel,
  type ModelInfo,
} from "../commands/models";
import { getTranscriptionModelStatus } from "../commands/transcription";
import { ProgressBars } from "../components/ProgressBars";
import { errorText } from "../lib/errorText";
import { ModelMenu } from "./ModelMenu";
import { nextSpeed, statusDot, statusText, type DownloadProgress, type ModelStatus, type SpeedRecord } from "./modelStatus";

export const SELECT_AFTER_DOWNLOAD_MS = 500;

interface ModelStateEvent {
  event_type: string;
  model_id?: string | null;
  model_name?: string | null;
  error?: string | null;
}

const logFailure = (what: string) => (error: unknown) =>
  void logMessage({ level: "warn", message: `${what}: ${errorText(error)}` }).catch(() => undefined);

export function ModelSelector({ onError }: { onError?: (message: string) => void }) {
  const [models, setModels] = useState<ModelInfo[]>([]);
  const [currentId, setCurrentId] = useState("");
  const [status, setStatus] = useState<ModelStatus>("loading");
  const [error, setError] = useState<string | null>(null);
  const [progress, setProgress] = useState<Record<string, DownloadProgress>>({});
  const [speeds, setSpeeds] = useState<Record<string, SpeedRecord>>({});
  const [extracting, setExtracting] = useState<string[]>([]);
  const [menuOpen, setMenuOpen] = useState(false);
  const area = useRef<HTMLDivElement>(null);
  const catalogue = useRef<ModelInfo[]>([]);
  const live = useRef(true);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const onErrorRef = useRef(onError);
  onErrorRef.current = onError;

  const loadModels = useCallback(async () => {
    try {
      const list = await getAvailableModels();
      catalogue.current = list;
      if (live.current) setModels(list);
    } catch (e) {
      logFailure("Failed to load models")(e);
    }
  }, []);

  const loadCurrent = useCallback(async () => {
    try {
      const id = await getCurrentModel();
      if (!live.current) return;
      if (id) {
        setCurrentId(id);
        const loaded = await getTranscriptionModelStatus();
        if (live.current) setStatus(loaded === id ? "ready" : "loading");
      } else {
        setCurrentId("");
        setStatus("none");
      }
    } catch {
      if (!live.current) return;
      setStatus("error");
      setError("Failed to check model status");
    }
  }, []);

  // The on-device note model downloads from the privacy settings through the same events; it is
  // no speech engine, so its progress is not this control's and it is never selected here.
  const isNoteModel = useCallback(
    (id: string) => catalogue.current.some((m) => m.id === id && m.engine_type === "Uzu"),
    [],
  );

  const fail = (message: string) => {
    if (!live.current) return;
    setError(message);
    setStatus("error");
    onErrorRef.current?.(message);
  };

  const select = useCallback(async (id: string) => {
    setError(null);
    setMenuOpen(false);
    try {
      await setActiveModel(id);
      if (live.current) setCurrentId(id);
    } catch (e) {
      fail(errorText(e));
    }
    // fail only reads refs and setters.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const download = async (id: string) => {
    setError(null);
    try {
      await downloadModel(id);
    } catch (e) {
      fail(errorText(e));
    }
  };

  const remove = async (id: string) => {
    await deleteModel(id);
    await loadModels();
    await loadCurrent();
    if (!live.current) return;
    setMenuOpen(false);
    setError(null);
  };

  useEffect(() => {
    live.current = true;
    void loadModels();
    void loadCurrent();
    let stopped = false;
    const isStopped = () => stopped;
    const unlisteners: UnlistenFn[] = [];
    const keep = (fn: UnlistenFn) => unlisteners.push(fn);
    const later = (fn: () => void) => {
      const t = setTimeout(() => {
        timers.current.delete(t);
        if (!stopped) fn();
      }, SELECT_AFTER_DOWNLOAD_MS);
      timers.current.add(t);
    };
    const settled = (id: string) => {
      void loadModels();
      later(() => {
        if (!isNoteModel(id)) void loadCurrent().then(() => select(id));
      });
    };
    listenGuarded<ModelStateEvent>("model-state-changed", ({ payload }) => {
      if (payload.event_type === "loading_started") {
        setStatus("loading");
        setError(null);
      } else if (payload.event_type === "loading_completed") {
        setStatus("ready");
        setError(null);
        if (payload.model_id) setCurrentId(payload.model_id);
      } else if (payload.event_type === "loading_failed") {
        setStatus("error");
        setError(payload.error || "Failed to load model");
      }
    }, isStopped, keep);
    listenGuarded<DownloadProgress>("model-download-progress", ({ payload }) => {
      if (isNoteModel(payload.model_id)) return;
      const now = Date.now();
      setProgress((p) => ({ ...p, [payload.model_id]: payload }));
      setSpeeds((s) => ({ ...s, [payload.model_id]: nextSpeed(s[payload.model_id], payload.downloaded, now) }));
      setStatus("downloading");
    }, isStopped, keep);
    listenGuarded<string>("model-download-complete", ({ payload: id }) => {
      setProgress(({ [id]: _, ...rest }) => rest);
      setSpeeds(({ [id]: _, ...rest }) => rest);
      settled(id);
    }, isStopped, keep);
    listenGuarded<string>("model-extraction-started", ({ payload: id }) => {
      setExtracting((x) => (x.includes(id) ? x : [...x, id]));
      setStatus("extracting");
    }, isStopped, keep);
    listenGuarded<string>("model-extraction-completed", ({ payload: id }) => {
      setExtracting((x) => x.filter((v) => v !== id));
      settled(id);
    }, isStopped, keep);
    listenGuarded<{ model_id: string; error: string }>("model-extraction-failed", ({ payload }) => {
      setExtracting((x) => x.filter((v) => v !== payload.model_id));
      setError(`Failed to extract model: ${payload.error}`);
      setStatus("error");
    }, isStopped, keep);
    const pending = timers.current;
    return () => {
      stopped = true;
      live.current = false;
      for (const t of pending) clearTimeout(t);
      pending.clear();
      for (const fn of unlisteners.splice(0)) fn();
    };
  }, [loadModels, loadCurrent, select, isNoteModel]);

  useEffect(() => {
    if (!menuOpen) return;
    const onDown = (e: MouseEvent) => {
      if (area.current && !area.current.contains(e.target as Node)) setMenuOpen(false);
    };
    window.addEventListener("mousedown", onDown);
    return () => window.removeEventListener("mousedown", onDown);
  }, [menuOpen]);

  // Progress that arrived before the catalogue said which model it was.
  const shownProgress = Object.fromEntries(
    Object.entries(progress).filter(([id]) => !models.some((m) => m.id === id && m.engine_type === "Uzu")),
  );
  const text = statusText({ status, models, currentId, error, progress: shownProgress, extracting });
  const dot = statusDot(status);
  const downloads = Object.values(shownProgress);
  const nameOf = (id: string) => models.find((m) => m.id === id)?.name ?? id;
  return (
    <div className="model-selector" ref={area}
      onKeyDown={(e) => {
        if (e.key !== "Escape" || !menuOpen) return;
        e.preventDefault();
        setMenuOpen(false);
        area.current?.querySelector<HTMLButtonElement>(".model-selector__button")?.focus();
      }}>
      <button type="button" className="model-selector__button" aria-label="Transcription model" aria-haspopup="true"
        aria-expanded={menuOpen} title={`Model status: ${text}`} onClick={() => setMenuOpen((o) => !o)}>
        <span className={`status-dot status-dot--${dot.tone}${dot.pulse ? " status-dot--pulse" : ""}`} aria-hidden="true" />
        <span className="model-selector__text">{text}</span>
        <span className={`model-selector__chevron${menuOpen ? " model-selector__chevron--open" : ""}`} aria-hidden="true">▾</span>
      </button>
      {menuOpen && (
        <ModelMenu
          models={models}
          currentId={currentId}
          progress={shownProgress}
          onSelect={(id) => void select(id)}
          onDownload={(id) => void download(id)}
          onDelete={(id) =>
            remove(id).catch((e) => {
              if (live.current) onErrorRef.current?.(`Failed to delete model: ${errorText(e)}`);
            })
          }
        />
      )}
      {downloads.length > 0 && (
        <ProgressBars
          size="medium"
          showSpeed={downloads.length === 1}
          showLabel
          items={downloads.map((d) => ({
            id: `model-progress-${d.model_id}`,
            percentage: d.percentage,
            label: nameOf(d.model_id),
            speed: speeds[d.model_id]?.speed,
          }))}
        />
      )}
    </div>
  );
}
