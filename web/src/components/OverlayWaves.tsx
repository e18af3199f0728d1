// Three level bars: quick to rise, slower to fall, flat and grey at rest.
import { useEffect, useRef } from "react";
import { waveLevel } from "../lib/useAudioLevel";

const WEIGHTS = [0.72, 1, 0.86];

export function OverlayWaves({ level = 0, recording }: { level?: number; recording: boolean }) {
  const shaped = recording ? waveLevel(level) : 0;
  // The level last drawn, kept after commit so that a render React repeats compares the same pair.
  const previous = useRef(shaped);
  const falling = shaped < previous.current;
  useEffect(() => {
    previous.current = shaped;
  }, [shaped]);
  const transition = recording ? `height ${falling ? 170 : 55}ms ease-out` : "none";
  return (
    <span className={`overlay-waves${recording ? " is-recording" : ""}`} aria-hidden="true">
      {WEIGHTS.map((w, i) => (
        <span key={i} className="overlay-waves__bar" style={{ height: `${3 + shaped * w * 27}px`, transition }} />
      ))}
    </span>
  );
}
