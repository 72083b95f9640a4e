// Keeps a side panel's render fault inside the panel: the rest of the window stays usable and
// the panel shows its translated title and the error's message. Page thread only.
import { Component, type ReactNode } from "react";

export class PanelBoundary extends Component<{ title: string; children: ReactNode }, { error: Error | null }> {
  state = { error: null as Error | null };
  static getDerivedStateFromError(error: Error) {
    return { error };
  }
  render() {
    const e = this.state.error;
    if (!e) return this.props.children;
    return (
      <aside className="side-panel panel-crash">
        <div className="side-panel-error">
          <strong>{this.props.title}</strong>
          <div>{e.message}</div>
        </div>
      </aside>
    );
  }
}
