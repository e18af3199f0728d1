// What the model selector shows: the status button's text and dot, and the smoothed download speed.
import type { ModelInfo } from "../commands/models";

export type ModelStatus = "ready" | "loading" | "downloading" | "extracting" | "error" | "none";

export interface DownloadProgress {
  model_id: string;
  downloaded: number;
  total: number;
  percentage: number;
}

export interface SpeedRecord {
  start: number;
  last: number;
  bytes: number;
  /** MB/s */
  speed: number;
}

/** The speed record after a progress event at `now` (ms); events within 0.5 s change nothing. */
export function nextSpeed(record: SpeedRecord | undefined, downloaded: number, now: number): SpeedRecord {
  if (!record) return { start: now, last: now, bytes: downloaded, speed: 0 };
  const elapsed = (now - record.last) / 1000;
  if (elapsed <= 0.5) return record;
  const instantaneous = Math.max(0, (downloaded - record.bytes) / 1048576 / elapsed);
  const speed = record.speed > 0 ? 0.8 * record.speed + 0.2 * instantaneous : instantaneous;
  return { start: record.start, last: now, bytes: downloaded, speed };
}

export interface StatusInput {
  status: ModelStatus;
  models: readonly ModelInfo[];
  currentId: string;
  error: string | null;
  progress: Readonly<Record<string, DownloadProgress>>;
  extracting: readonly string[];
}

const clampPercent = (p: number) => Math.max(0, Math.min(100, Math.round(p)));

export function statusText(s: StatusInput): string {
  const nameOf = (id: string) => s.models.find((m) => m.id === id)?.name;
  if (s.extracting.length === 1) return `Extracting ${nameOf(s.extracting[0]) ?? "Model"}...`;
  if (s.extracting.length > 1) return `Extracting ${s.extracting.length} models...`;
  const downloads = Object.values(s.progress);
  if (downloads.length === 1) return `Downloading ${clampPercent(downloads[0].percentage)}%`;
  if (downloads.length > 1) return `Downloading ${downloads.length} models...`;
  const name = nameOf(s.currentId);
  switch (s.status) {
    case "ready":
      return name ?? "Model Ready";
    case "loading":
      return name ? `Loading ${name}...` : "Loading...";
    case "extracting":
      return name ? `Extracting ${name}...` : "Extracting...";
    case "error":
      return s.error || "Model Error";
    case "none":
      return "No Model - Download Required";
    default:
      return name ?? "Select Model";
  }
}

/** The dot's colour class and whether it pulses. */
export function statusDot(status: ModelStatus): { tone: "green" | "yellow" | "brand" | "orange" | "red" | "grey"; pulse: boolean } {
  switch (status) {
    case "ready":
      return { tone: "green", pulse: false };
    case "loading":
      return { tone: "yellow", pulse: true };
    case "downloading":
      return { tone: "brand", pulse: true };
    case "extracting":
      return { tone: "orange", pulse: true };
    case "error":
    case "none":
      return { tone: "red", pulse: false };
    default:
      return { tone: "grey", pulse: false };
  }
}

export const RECOMMENDED_MODEL_ID = "parakeet-tdt-0.6b-v3";
