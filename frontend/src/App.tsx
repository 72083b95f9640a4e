import { windowClose, windowMinimise, windowToggleMaximise } from "./runtime";

// The minimal frame: a drag region with the window buttons over the empty work area.
export function App() {
  return (
    <div className="frame">
      <header className="titlebar" data-drag-region>
        <span className="title">quillo</span>
        <div className="window-buttons">
          <button aria-label="minimise" onClick={windowMinimise}>
            &#x2013;
          </button>
          <button aria-label="maximise" onClick={windowToggleMaximise}>
            &#x25A1;
          </button>
          <button aria-label="close" className="close" onClick={windowClose}>
            &#x2715;
          </button>
        </div>
      </header>
      <main className="work" />
    </div>
  );
}
