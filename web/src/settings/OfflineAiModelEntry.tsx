// The on-device note model of the privacy settings: its state, its download with progress, and
// its removal.
import { useCallback, useEffect, useRef, useState } from "react";
import { listenGuarded, type UnlistenFn } from "../events/socket";
import { deleteModel, downloadModel, getModelInfo, type ModelInfo } from "../commands/models";
import { Button } from "../components/Button";
import { errorText } from "../lib/errorText";
import { dismissToast, toast } from "../stores/toastStore";
import type { DownloadProgress } from "./modelStatus";

export const OFFLINE_AI_MODEL_ID = "uzu-qwen3-0.6b";

const gigabytes = (info: ModelInfo | null) => (info ? (info.size_mb / 1024).toFixed(1) : "1.1");

export function OfflineAiModelEntry() {
  const [info, setInfo] = useState<ModelInfo | null>(null);
  const [checking, setChecking] = useState(true);
  const [downloading, setDownloading] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [percentage, setPercentage] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const live = useRef(true);
  const downloadingRef = useRef(false);
  downloadingRef.current = downloading;

  const reload = useCallback(async () => {
    if (downloadingRef.current) return;
    setChecking(true);
    try {
      const next = await getModelInfo(OFFLINE_AI_MODEL_ID);
      if (live.current) setInfo(next);
    } catch {
      // The entry keeps what it showed.
    } finally {
      if (live.current) setChecking(false);
    }
  }, []);

  useEffect(() => {
    live.current = true;
    void reload();
    const onFocus = () => void reload();
    window.addEventListener("focus", onFocus);
    let stopped = false;
    const unlisteners: UnlistenFn[] = [];
    listenGuarded<DownloadProgress>("model-download-progress", ({ payload }) => {
      if (payload.model_id !== OFFLINE_AI_MODEL_ID) return;
      setPercentage(payload.percentage);
      setDownloading(true);
    }, () => stopped, (fn) => unlisteners.push(fn));
    listenGuarded<string>("model-download-complete", ({ payload }) => {
      if (payload !== OFFLINE_AI_MODEL_ID) return;
      downloadingRef.current = false;
      setDownloading(false);
      setPercentage(0);
      void reload();
      toast.success("Offline AI model downloaded successfully!");
    }, () => stopped, (fn) => unlisteners.push(fn));
    return () => {
      stopped = true;
      live.current = false;
      window.removeEventListener("focus", onFocus);
      for (const fn of unlisteners.splice(0)) fn();
    };
  }, [reload]);

  const download = async () => {
    setDownloading(true);
    setError(null);
    setPercentage(0);
    try {
      await downloadModel(OFFLINE_AI_MODEL_ID);
    } catch (e) {
      if (!live.current) return;
      setError(errorText(e));
      setDownloading(false);
      setPercentage(0);
    }
  };

  const remove = async () => {
    setDeleting(true);
    setError(null);
    const loading = toast.loading("Deleting offline model...");
    try {
      await deleteModel(OFFLINE_AI_MODEL_ID);
      setInfo(null);
      await reload();
      toast.success("Offline model deleted");
    } catch (e) {
      if (live.current) setError(`Failed to delete: ${errorText(e)}`);
      toast.error("Failed to delete offline model");
    } finally {
      dismissToast(loading);
      if (live.current) setDeleting(false);
    }
  };

  if (checking && !downloading) return <p className="offline-model__checking">Checking model status...</p>;

  const gb = gigabytes(info);
  if (info?.is_downloaded) {
    return (
      <div className="offline-model offline-model--ready">
        <span className="offline-model__check" aria-hidden="true">✓</span>
        <span>{`${info.name} Ready (${gb}GB)`}</span>
        <Button variant="secondary" size="sm" disabled={deleting}
          title={deleting ? "Deleting model..." : "Remove the offline model from cache"} onClick={() => void remove()}>
          {deleting ? "Deleting…" : "Delete"}
        </Button>
        {error && <p className="offline-model__error" role="alert">{error}</p>}
      </div>
    );
  }
  const name = info?.name;
  const shown = Math.round(percentage);
  return (
    <div className="offline-model">
      {error && (
        <div className="offline-model__error-box" role="alert">
          <span aria-hidden="true">⚠️</span>
          <strong>Download Failed</strong>
          <p>{error}</p>
        </div>
      )}
      {downloading && (
        <div className="offline-model__progress">
          <span>{`Downloading ${name ?? "Offline AI Model"}...`}</span>
          {percentage < 100 && <span>{`${percentage.toFixed(0)}%`}</span>}
          <div className={`progress-bar${percentage >= 100 ? " progress-bar--pulse" : ""}`} role="progressbar"
            aria-valuemin={0} aria-valuemax={100} aria-valuenow={shown}>
            <div className="progress-bar__fill" style={{ width: `${Math.min(100, Math.max(0, percentage))}%` }} />
          </div>
        </div>
      )}
      <div className="offline-model__actions">
        <Button variant="primary" size="sm" disabled={downloading || Boolean(info?.is_downloaded)}
          title="Download offline AI model for private note generation on your device" onClick={() => void download()}>
          {downloading
            ? `⏳ Downloading... ${shown}%`
            : error
              ? "🔄 Retry Download"
              : `📥 Download ${name ?? "Offline AI Model"} (~${gb}GB)`}
        </Button>
        {error && (
          <Button variant="secondary" size="sm" title="Clear error message" disabled={downloading} onClick={() => setError(null)}>
            Dismiss
          </Button>
        )}
      </div>
      {info && !downloading && !error && (
        <p className="offline-model__note">
          {`This will download ${info.name} (${gb}GB). Download runs in background. Model trades some accuracy and speed for complete privacy.`}
        </p>
      )}
    </div>
  );
}
