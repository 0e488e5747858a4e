// Catches render errors of one page or one workspace view; the rest of the shell keeps working.
import { Component, type ErrorInfo, type ReactNode } from "react";
import { CopyButton } from "../components/feedback";
import { reportPageError } from "./reporter";

interface Props {
  resetKey: string;
  children: ReactNode;
}

interface State {
  error: Error | null;
  shown: string;
  copyText: string;
}

export class ErrorBoundary extends Component<Props, State> {
  state: State = { error: null, shown: "", copyText: "" };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    const failure = error instanceof Error ? error : new Error(String(error));
    return { error: failure, shown: failure.message, copyText: `${failure.message}\n\n${failure.stack ?? ""}` };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    const failure = this.state.error ?? (error instanceof Error ? error : new Error(String(error)));
    const components = info.componentStack ?? "";
    console.error("Praxle page error", error, components);
    const stack = `${failure.stack ?? ""}\n\nComponents:${components}`;
    void reportPageError(failure, "page render", stack).then((text) => {
      if (this.state.error !== failure) return;
      const shown = text ?? `${failure.message}\n\n${failure.stack ?? ""}\n\nComponents:${components}`;
      this.setState({ shown, copyText: shown });
    });
  }

  componentDidUpdate(previous: Props) {
    if (previous.resetKey !== this.props.resetKey && this.state.error) this.clear();
  }

  clear = () => this.setState({ error: null, shown: "", copyText: "" });

  render() {
    if (!this.state.error) return this.props.children;
    return (
      <div className="page page-narrow page-error" role="alert">
        <h2>Something went wrong on this page</h2>
        <p className="hint">
          Your projects, chats and tasks are safe. Reloading usually fixes it. The details below were saved to the crash
          log folder (Settings → Problem reports).
        </p>
        <pre className="error-details">{this.state.shown}</pre>
        <div className="row-actions">
          <button type="button" className="primary" onClick={() => window.location.reload()}>
            Reload Praxle
          </button>
          <button type="button" onClick={this.clear}>
            Try again
          </button>
          <CopyButton text={this.state.copyText} label="Copy details" />
        </div>
      </div>
    );
  }
}
