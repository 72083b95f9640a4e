// The result grid fed its rows directly, with no back end and no workbench around it: the
// baseline beside the grid drawn through a real run. window.feed(result) draws a result
// (null clears the grid).
import { createRoot } from "react-dom/client";
import { flushSync } from "react-dom";
import "../../../frontend/src/theme/themes.css";
import "../../../frontend/src/style.css";
import "../../../frontend/src/database/database.css";
import { ResultGrid } from "../../../frontend/src/database/result_grid";
import type { DBQueryResult } from "../../../frontend/src/gen/models";

const root = createRoot(document.getElementById("root")!);

(window as any).feed = (result: DBQueryResult | null) => {
  flushSync(() => root.render(result ? <ResultGrid result={result} primaryKeys={null} /> : null));
};
