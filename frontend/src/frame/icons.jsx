// Outline icons of the sidebar, drawn on a 24-unit grid with a 1.5 stroke.
function Outline({ children }) {
  return (
    <svg
      viewBox="0 0 24 24"
      width="18"
      height="18"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.5"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      {children}
    </svg>
  );
}

// Overview: a gauge.
export const OverviewIcon = () => (
  <Outline>
    <path d="M4 18a8 8 0 1 1 16 0" />
    <path d="M12 18l4-6" />
    <path d="M3 18h18" />
  </Outline>
);

// Data sources: a database cylinder.
export const SourcesIcon = () => (
  <Outline>
    <ellipse cx="12" cy="5.5" rx="7" ry="2.5" />
    <path d="M5 5.5v13c0 1.4 3.1 2.5 7 2.5s7-1.1 7-2.5v-13" />
    <path d="M5 12c0 1.4 3.1 2.5 7 2.5s7-1.1 7-2.5" />
  </Outline>
);

// Backups: an archive box.
export const BackupsIcon = () => (
  <Outline>
    <rect x="3" y="4" width="18" height="4" rx="1" />
    <path d="M5 8v11a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1V8" />
    <path d="M10 12h4" />
  </Outline>
);

// Storage: a cloud.
export const StorageIcon = () => (
  <Outline>
    <path d="M7 18h10.5a4 4 0 0 0 .6-7.95A6 6 0 0 0 6.3 9.1 4.5 4.5 0 0 0 7 18z" />
  </Outline>
);

// Security: a shield.
export const SecurityIcon = () => (
  <Outline>
    <path d="M12 3l7 3v5c0 4.5-3 8.3-7 10-4-1.7-7-5.5-7-10V6z" />
    <path d="M12 8v4" />
    <path d="M12 15.5v.01" />
  </Outline>
);

// Audit: a clipboard with lines.
export const AuditIcon = () => (
  <Outline>
    <rect x="5" y="4" width="14" height="17" rx="1.5" />
    <path d="M9 4V3h6v1" />
    <path d="M8.5 10h7M8.5 13.5h7M8.5 17h4" />
  </Outline>
);
