import { Frame } from "./frame/Frame";

export function App() {
  return <Frame />;
}
