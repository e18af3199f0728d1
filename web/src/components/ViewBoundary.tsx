// Keeps one failing view from taking the window with it: what it drew is replaced by a line and
// "Reload this view", which draws it afresh, while the navigation and every other view stay. The
// log learns which view failed and the error's kind, never its message, which may quote a note.
import { Component, Fragment, type ErrorInfo, type ReactNode } from "react";
import { logMessage } from "../commands/app";
import { Button } from "./Button";
import { AlertIcon } from "./icons";

export const VIEW_FAILED_TEXT = "Something went wrong while showing this view.";
export const RELOAD_VIEW_TEXT = "Reload this view";

interface Props {
  /** The view's name, for the log. */
  name: string;
  /** A small window (the overlay's pill): only an icon button. */
  compact?: boolean;
  children: ReactNode;
}

interface State {
  failed: boolean;
  /** Raised by a reload, so the view's components start from nothing. */
  round: number;
}

/** The components the error passed through, innermost first, without their addresses. */
function componentNames(stack: string | null | undefined): string {
  const names = (stack ?? "")
    .split("\n")
    .map((line) => /^\s*(?:at\s+)?([A-Za-z_$][\w$]*)/.exec(line)?.[1])
    .filter((name): name is string => !!name && name !== "at");
  return names.slice(0, 6).join(" < ");
}

export class ViewBoundary extends Component<Props, State> {
  state: State = { failed: false, round: 0 };

  static getDerivedStateFromError(): Partial<State> {
    return { failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    const kind = error instanceof Error ? error.name : typeof error;
    const where = componentNames(info.componentStack);
    void logMessage({ level: "error", message: `View "${this.props.name}" failed to render: ${kind}${where ? ` in ${where}` : ""}` }).catch(
      () => undefined,
    );
  }

  private reload = () => this.setState((s) => ({ failed: false, round: s.round + 1 }));

  render() {
    if (!this.state.failed) return <Fragment key={this.state.round}>{this.props.children}</Fragment>;
    if (this.props.compact) {
      return (
        <button type="button" className="view-boundary view-boundary--compact" aria-label={RELOAD_VIEW_TEXT} title={`${VIEW_FAILED_TEXT} ${RELOAD_VIEW_TEXT}`}
          onClick={this.reload}>
          <AlertIcon />
        </button>
      );
    }
    return (
      <div className="view-boundary" role="alert">
        <AlertIcon size={16} />
        <span className="view-boundary__text">{VIEW_FAILED_TEXT}</span>
        <Button variant="secondary" size="sm" onClick={this.reload}>
          {RELOAD_VIEW_TEXT}
        </Button>
      </div>
    );
  }
}
