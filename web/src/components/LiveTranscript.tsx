// The running transcript of a visit: confirmed phrases plainly, drafts muted until their speech
// window finishes. It follows the end of the text unless the user scrolled up or is selecting.
import { Fragment, memo, useEffect, useLayoutEffect, useRef } from "react";
import type { TranscriptSegment, TranscriptView } from "../commands/overlay";
import { transcriptText } from "../stores/companionStore";

const STICK_DISTANCE = 24;

export interface LiveTranscriptProps {
  text?: string;
  view?: TranscriptView | null;
  placeholder?: string;
  operationId?: string | null;
}

// Re-renders only when its segment object changes: unchanged segments keep their identity.
const SegmentSpan = memo(function SegmentSpan({ segment }: { segment: TranscriptSegment }) {
  return segment.finalized ? (
    <span className="recording-transcript-confirmed" data-state="confirmed" data-sequence={segment.sequence}>
      {segment.text}
    </span>
  ) : (
    <span
      className="recording-transcript-draft"
      data-state="draft"
      data-sequence={segment.sequence}
      title="This phrase may change until the next pause."
    >
      {segment.text}
    </span>
  );
});

export function LiveTranscript({ text = "", view, placeholder = "Listening…", operationId }: LiveTranscriptProps) {
  const key = view?.operationId ?? operationId ?? null;
  const shown = view ? transcriptText(view) : text;
  const box = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const lastKey = useRef(key);

  if (lastKey.current !== key) {
    lastKey.current = key;
    stick.current = true;
  }

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const selection = typeof window.getSelection === "function" ? window.getSelection() : null;
    if (selection && selection.toString() !== "" && selection.anchorNode && el.contains(selection.anchorNode)) {
      stick.current = false;
    }
    if (stick.current) el.scrollTop = el.scrollHeight;
  }, [shown, key]);

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const onScroll = () => {
      stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < STICK_DISTANCE;
    };
    el.addEventListener("scroll", onScroll);
    return () => el.removeEventListener("scroll", onScroll);
  }, []);

  const empty = shown === "";
  let body;
  if (empty) {
    body = (
      <span className="recording-transcript-placeholder" role="status">
        {placeholder}
      </span>
    );
  } else if (view) {
    body = view.segments.map((s, i) => (
      <Fragment key={`${key}:${s.sequence}`}>
        {i > 0 ? " " : null}
        <SegmentSpan segment={s} />
      </Fragment>
    ));
  } else {
    body = shown;
  }
  return (
    <div
      ref={box}
      className={`recording-transcript${empty ? " is-empty" : ""}`}
      role="region"
      aria-label="Live transcript"
      tabIndex={0}
    >
      {body}
    </div>
  );
}
