// A worker's trust: its figures, its level and share per job type, and the reset of its share.
import { useState } from "react";
import { api, errorText } from "../../api";
import { askConfirm } from "../../components/confirm";
import { jobTypeLabel } from "../../data/teamDisplay";
import type { ModelRef } from "../../types";
import { trustMeter, trustStats, trustSummary, type TrustFigures } from "./teamRules";

export function ResetShareButton(props: {
  model: ModelRef;
  name: string;
  records: TrustFigures[];
  refresh: () => Promise<void>;
  onError: (text: string | null) => void;
}) {
  const [busy, setBusy] = useState(false);
  if (!props.records.some((r) => r.share < 100)) return null;
  async function reset() {
    const yes = await askConfirm({
      title: `Give ${props.name} its full share of every job type?`,
      detail: "It goes back on probation; its counts stay.",
      confirmLabel: "Reset share",
    });
    if (!yes) return;
    setBusy(true);
    props.onError(null);
    try {
      await api.resetTrust(props.model);
      await props.refresh();
    } catch (failure) {
      props.onError(errorText(failure));
    } finally {
      setBusy(false);
    }
  }
  return (
    <button
      type="button"
      className="link-button"
      disabled={busy}
      title="Give it the full share of every job type again, on probation (the counts stay)"
      onClick={() => void reset()}
    >
      Reset share
    </button>
  );
}

export function TrustList({
  records,
  stats,
}: {
  records: TrustFigures[];
  stats: ReturnType<typeof trustStats> | null;
}) {
  return (
    <>
      {stats && (
        <dl className="trust-stats">
          <div>
            <dt>{stats.jobs.replace(/^\d+ /, "")}</dt>
            <dd>{stats.jobs.split(" ")[0]}</dd>
          </div>
          <div>
            <dt>used</dt>
            <dd>{stats.used}</dd>
          </div>
          <div>
            <dt>average</dt>
            <dd>{stats.average}</dd>
          </div>
        </dl>
      )}
      {records.length === 0 ? (
        <p className="hint">No jobs yet; every job starts on probation.</p>
      ) : (
        <ul className="trust-list">
          {records.map((record) => {
            const meter = trustMeter(record);
            return (
              <li key={record.job_type} title={trustSummary(record)}>
                <span>
                  {jobTypeLabel(record.job_type)} · {record.level}
                  {record.share < 100 ? ` · ${record.share}%` : ""}
                </span>
                <span className={`trust-meter ${meter.tone}`}>
                  <span style={{ width: `${meter.percent}%` }} />
                </span>
              </li>
            );
          })}
        </ul>
      )}
    </>
  );
}
