// Every terminal tab's view in one area; only the active one is shown.

import { TerminalView, type TerminalTab, type TerminalViewProps } from "./terminal_view";

export interface TerminalStackProps extends Omit<TerminalViewProps, "tab" | "active"> {
  tabs: readonly TerminalTab[];
  activeId: string | null;
}

export function TerminalStack({ tabs, activeId, ...rest }: TerminalStackProps) {
  return (
    <div className="term-stack">
      {tabs.map((tab) => (
        <TerminalView key={tab.sessionId} tab={tab} active={tab.sessionId === activeId} {...rest} />
      ))}
    </div>
  );
}
