// Small line icons drawn in the current text colour.
import type { ReactNode } from "react";

function Icon({ size = 14, children }: { size?: number; children: ReactNode }) {
  return (
    <svg width={size} height={size} viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      {children}
    </svg>
  );
}

export const CloseIcon = ({ size = 12 }: { size?: number }) => (
  <Icon size={size}>
    <path d="M4 4l8 8M12 4l-8 8" />
  </Icon>
);
export const PlusIcon = () => (
  <Icon>
    <path d="M8 3v10M3 8h10" />
  </Icon>
);
export const ServerIcon = () => (
  <Icon>
    <rect x="2.5" y="2.5" width="11" height="4.5" rx="1" />
    <rect x="2.5" y="9" width="11" height="4.5" rx="1" />
    <path d="M5 4.75h.01M5 11.25h.01" />
  </Icon>
);
export const GlobeIcon = () => (
  <Icon>
    <circle cx="8" cy="8" r="5.5" />
    <path d="M2.5 8h11M8 2.5c1.8 1.6 2.6 3.4 2.6 5.5S9.8 11.9 8 13.5M8 2.5C6.2 4.1 5.4 5.9 5.4 8s.8 3.9 2.6 5.5" />
  </Icon>
);
export const DatabaseIcon = ({ size = 14 }: { size?: number }) => (
  <Icon size={size}>
    <ellipse cx="8" cy="4" rx="5" ry="1.8" />
    <path d="M3 4v8c0 1 2.2 1.8 5 1.8s5-.8 5-1.8V4M3 8c0 1 2.2 1.8 5 1.8s5-.8 5-1.8" />
  </Icon>
);
export const GearIcon = () => (
  <Icon>
    <circle cx="8" cy="8" r="2" />
    <path d="M8 1.8v1.7M8 12.5v1.7M1.8 8h1.7M12.5 8h1.7M3.6 3.6l1.2 1.2M11.2 11.2l1.2 1.2M3.6 12.4l1.2-1.2M11.2 4.8l1.2-1.2" />
  </Icon>
);
export const UpdateIcon = () => (
  <Icon>
    <path d="M8 2.5v8M4.5 7L8 10.5 11.5 7M3 13.5h10" />
  </Icon>
);
export const ChevronIcon = () => (
  <Icon size={12}>
    <path d="M4 6l4 4 4-4" />
  </Icon>
);
export const MinimiseIcon = () => (
  <Icon size={12}>
    <path d="M3 8h10" />
  </Icon>
);
export const MaximiseIcon = () => (
  <Icon size={12}>
    <rect x="3.5" y="3.5" width="9" height="9" rx="1" />
  </Icon>
);
export const RestoreIcon = () => (
  <Icon size={12}>
    <rect x="3.5" y="5.5" width="7" height="7" rx="1" />
    <path d="M5.5 5.5v-1a1 1 0 0 1 1-1h5a1 1 0 0 1 1 1v5a1 1 0 0 1-1 1h-1" />
  </Icon>
);
export const TerminalIcon = () => (
  <Icon>
    <rect x="1.5" y="2.5" width="13" height="11" rx="1.5" />
    <path d="M4.5 6l2 2-2 2M8.5 10.5h3" />
  </Icon>
);
export const KeyIcon = () => (
  <Icon size={12}>
    <circle cx="5.5" cy="10.5" r="2.5" />
    <path d="M7.3 8.7L13 3M11 5l1.5 1.5" />
  </Icon>
);

export const ArrowUpIcon = () => (
  <Icon size={12}>
    <path d="M8 13V3M4 7l4-4 4 4" />
  </Icon>
);
export const ArrowDownIcon = () => (
  <Icon size={12}>
    <path d="M8 3v10M4 9l4 4 4-4" />
  </Icon>
);
export const EditIcon = () => (
  <Icon size={13}>
    <path d="M10.5 2.5l3 3L6 13H3v-3z" />
  </Icon>
);
export const TrashIcon = () => (
  <Icon size={13}>
    <path d="M3 4.5h10M6.5 4.5V3h3v1.5M4.5 4.5l.7 8.5h5.6l.7-8.5" />
  </Icon>
);
export const RefreshIcon = () => (
  <Icon>
    <path d="M13 8a5 5 0 1 1-1.5-3.6M13 2.5v3h-3" />
  </Icon>
);
export const SparkleIcon = () => (
  <Icon>
    <path d="M8 2l1.4 4.6L14 8l-4.6 1.4L8 14l-1.4-4.6L2 8l4.6-1.4z" />
  </Icon>
);
export const StopIcon = () => (
  <Icon size={12}>
    <rect x="4" y="4" width="8" height="8" rx="1" />
  </Icon>
);
export const TransferIcon = () => (
  <Icon>
    <path d="M5 13V3M2.5 5.5L5 3l2.5 2.5M11 3v10M8.5 10.5L11 13l2.5-2.5" />
  </Icon>
);
export const ContainersIcon = () => (
  <Icon>
    <rect x="2.5" y="2.5" width="11" height="11" rx="1.5" />
    <rect x="5.5" y="5.5" width="5" height="5" rx="0.5" />
  </Icon>
);
export const ForwardIcon = () => (
  <Icon>
    <path d="M2.5 5.5h10M10 3l2.5 2.5L10 8M13.5 10.5h-10M6 8l-2.5 2.5L6 13" />
  </Icon>
);
export function Logo({ size = 56 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 64 64" aria-hidden="true">
      <rect x="4" y="4" width="56" height="56" rx="14" fill="var(--accent-soft)" stroke="var(--accent)" strokeWidth="2" />
      <path d="M18 24l9 8-9 8" fill="none" stroke="var(--accent)" strokeWidth="4" strokeLinecap="round" strokeLinejoin="round" />
      <path d="M32 42h14" stroke="var(--text)" strokeWidth="4" strokeLinecap="round" />
    </svg>
  );
}
export const FolderIcon = () => (
  <Icon>
    <path d="M2 4.5a1 1 0 0 1 1-1h3.2l1.5 1.6H13a1 1 0 0 1 1 1V12a1 1 0 0 1-1 1H3a1 1 0 0 1-1-1z" />
  </Icon>
);
export const FileIcon = () => (
  <Icon>
    <path d="M4 2h5l3 3v9H4z" />
    <path d="M9 2v3h3" />
  </Icon>
);
export const CopyIcon = () => (
  <Icon>
    <rect x="5.5" y="5.5" width="8" height="8" rx="1" />
    <path d="M10.5 5.5V3.5a1 1 0 0 0-1-1h-6a1 1 0 0 0-1 1v6a1 1 0 0 0 1 1h2" />
  </Icon>
);
// A chevron pointing right; `open` turns it down (tree carets, disclosure buttons).
export const CaretIcon = ({ open = false }: { open?: boolean }) => (
  <Icon size={12}>
    <path d={open ? "M4 6l4 4 4-4" : "M6 4l4 4-4 4"} />
  </Icon>
);
export const ChevronUpIcon = () => (
  <Icon size={12}>
    <path d="M4 10l4-4 4 4" />
  </Icon>
);
export const ArrowLeftIcon = () => (
  <Icon>
    <path d="M13 8H3M7 4L3 8l4 4" />
  </Icon>
);
export const ArrowRightIcon = () => (
  <Icon>
    <path d="M3 8h10M9 4l4 4-4 4" />
  </Icon>
);
export const HomeIcon = () => (
  <Icon>
    <path d="M2.5 7.5L8 2.5l5.5 5M4 6.5V13.5h3v-3.5h2v3.5h3V6.5" />
  </Icon>
);
export const ExternalIcon = ({ size = 14 }: { size?: number }) => (
  <Icon size={size}>
    <path d="M9 2.5h4.5V7M13.5 2.5L7.5 8.5M11.5 9.5v3a1 1 0 0 1-1 1h-7a1 1 0 0 1-1-1v-7a1 1 0 0 1 1-1h3" />
  </Icon>
);
export const StarIcon = ({ filled = false }: { filled?: boolean }) => (
  <svg width={14} height={14} viewBox="0 0 16 16" fill={filled ? "currentColor" : "none"} stroke="currentColor" strokeWidth="1.3" strokeLinejoin="round" aria-hidden="true">
    <path d="M8 1.8l1.9 3.9 4.3.6-3.1 3 .7 4.3L8 11.6l-3.8 2 .7-4.3-3.1-3 4.3-.6z" />
  </svg>
);
export const UploadIcon = () => (
  <Icon>
    <path d="M8 10.5v-8M4.5 6L8 2.5 11.5 6M3 13.5h10" />
  </Icon>
);
export const DownloadIcon = UpdateIcon;
export const NewFolderIcon = () => (
  <Icon>
    <path d="M2 4.5a1 1 0 0 1 1-1h3.2l1.5 1.6H13a1 1 0 0 1 1 1V12a1 1 0 0 1-1 1H3a1 1 0 0 1-1-1zM8 7v4M6 9h4" />
  </Icon>
);
export const InfoIcon = () => (
  <Icon>
    <circle cx="8" cy="8" r="5.5" />
    <path d="M8 7.5v3.5M8 5h.01" />
  </Icon>
);
export const ListIcon = () => (
  <Icon>
    <path d="M3 4.5h10M3 8h10M3 11.5h7" />
  </Icon>
);
export const PlayIcon = () => (
  <Icon size={12}>
    <path d="M5 3.5v9l7-4.5z" />
  </Icon>
);
export const TagIcon = () => (
  <Icon>
    <path d="M2.5 2.5h5l6 6-5 5-6-6z" />
    <path d="M5.5 5.5h.01" />
  </Icon>
);
export const SearchIcon = () => (
  <Icon>
    <circle cx="7" cy="7" r="4" />
    <path d="M10 10l3.5 3.5" />
  </Icon>
);
export const LinkIcon = () => (
  <Icon size={12}>
    <path d="M6.5 9.5l3-3M7 4.5l1-1a2.5 2.5 0 0 1 3.5 3.5l-1 1M9 11.5l-1 1A2.5 2.5 0 0 1 4.5 9l1-1" />
  </Icon>
);
export const CheckIcon = ({ size = 12 }: { size?: number }) => (
  <Icon size={size}>
    <path d="M3 8.5l3 3 7-7" />
  </Icon>
);
export const GripIcon = () => (
  <svg width={10} height={14} viewBox="0 0 10 16" fill="currentColor" aria-hidden="true">
    <circle cx="3" cy="4" r="1.2" />
    <circle cx="7" cy="4" r="1.2" />
    <circle cx="3" cy="8" r="1.2" />
    <circle cx="7" cy="8" r="1.2" />
    <circle cx="3" cy="12" r="1.2" />
    <circle cx="7" cy="12" r="1.2" />
  </svg>
);
// A broken ring; callers spin it with the "spinning" class.
export const SendIcon = () => (
  <Icon>
    <path d="M2.5 8h10M9 4l4 4-4 4" />
  </Icon>
);
export const SchemaIcon = () => (
  <Icon size={12}>
    <rect x="2.5" y="2.5" width="11" height="11" rx="1" />
    <path d="M2.5 6h11M6 6v7.5" />
  </Icon>
);
export const TableIcon = () => (
  <Icon size={12}>
    <rect x="2.5" y="2.5" width="11" height="11" rx="1" />
    <path d="M2.5 6.5h11M2.5 10h11M8 6.5v7" />
  </Icon>
);
export const WarningIcon = () => (
  <Icon size={12}>
    <path d="M8 2.5l6 10.5H2zM8 6.5v3M8 11.3h.01" />
  </Icon>
);
export const NewFileIcon = () => (
  <Icon>
    <path d="M4 2h5l3 3v9H4z" />
    <path d="M8 7.5v4M6 9.5h4" />
  </Icon>
);
export const EyeIcon = () => (
  <Icon>
    <path d="M1.5 8S4 3.5 8 3.5 14.5 8 14.5 8 12 12.5 8 12.5 1.5 8 1.5 8z" />
    <circle cx="8" cy="8" r="2" />
  </Icon>
);
