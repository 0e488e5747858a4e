// The list shape both tabs share: a heading with its refresh button, the load's error or
// progress, the text for no rows, then one button per row (issues and pull requests, keyed by
// their number).
import { RefreshCw } from "lucide-react";
import type { ReactNode } from "react";
import { ErrorAlert } from "../../components/feedback";

export function GitHubList<T extends { number: number }>({
  className,
  title,
  refreshLabel,
  onRefresh,
  error,
  rows,
  emptyText,
  onOpen,
  openTitle,
  isSelected,
  children,
}: {
  className: string;
  title: string;
  refreshLabel: string;
  onRefresh: () => void;
  error: string | null;
  /** Null while the first load runs. */
  rows: T[] | null;
  emptyText: string;
  onOpen: (row: T) => void;
  openTitle?: string;
  isSelected?: (row: T) => boolean;
  /** A row's content inside its button. */
  children: (row: T) => ReactNode;
}) {
  return (
    <div className={className}>
      <div className="git-section-head">
        <h2 className="section-title">{title}</h2>
        <button
          type="button"
          className="icon-button"
          aria-label={refreshLabel}
          title={refreshLabel}
          onClick={onRefresh}
        >
          <RefreshCw size={14} />
        </button>
      </div>
      {error && <ErrorAlert message={error} />}
      {!rows && !error && <p className="hint">Loading…</p>}
      {rows && rows.length === 0 && <p className="hint">{emptyText}</p>}
      {rows?.map((row) => (
        <button
          key={row.number}
          type="button"
          className={`github-row${isSelected?.(row) ? " selected" : ""}`}
          title={openTitle}
          onClick={() => onOpen(row)}
        >
          {children(row)}
        </button>
      ))}
    </div>
  );
}
