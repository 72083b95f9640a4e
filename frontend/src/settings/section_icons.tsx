// The icons of the settings screen's navigation entries.
import type { SettingsSection } from "./pages";

const paths: Record<SettingsSection, string> = {
  appearance: "M8 2a6 6 0 100 12c1 0 1.5-.6 1.5-1.3 0-.9-.8-1.2-.8-2 0-.7.6-1.2 1.3-1.2H12a2 2 0 002-2A6 6 0 008 2zM5 7h.01M8 5h.01M11 7h.01",
  connections: "M3 3h10v4H3zM3 9h10v4H3zM5.5 5h.01M5.5 11h.01",
  ai: "M8 2l1.5 3.5L13 7l-3.5 1.5L8 12l-1.5-3.5L3 7l3.5-1.5z",
  ssh: "M10.5 2.5a3 3 0 11-2.6 4.5L3 12v1.5h1.5V12H6v-1.5h1.5L9 9",
  containers: "M2 6h12v7H2zM4 6V3h8v3M6 9h4",
  browser: "M8 2a6 6 0 100 12A6 6 0 008 2zM2 8h12M8 2c-2 2-2 10 0 12M8 2c2 2 2 10 0 12",
  databases: "M3 4c0-1.1 2.2-2 5-2s5 .9 5 2v8c0 1.1-2.2 2-5 2s-5-.9-5-2zM3 4c0 1.1 2.2 2 5 2s5-.9 5-2M3 8c0 1.1 2.2 2 5 2s5-.9 5-2",
  plugins: "M6 2v3M10 2v3M4 5h8v3a4 4 0 01-8 0zM8 12v2",
};

export function SectionIcon({ section }: { section: SettingsSection }) {
  return (
    <svg width={16} height={16} viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.4" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d={paths[section]} />
    </svg>
  );
}
