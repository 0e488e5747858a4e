// A worker's switches: the jobs it takes and whether it may change files directly.
import { useState } from "react";
import { api } from "../../api";
import { ErrorAlert } from "../../components/feedback";
import { useSaveWithRollback } from "../../data/saveWithRollback";
import { jobTypeLabel } from "../../data/teamDisplay";
import type { JobType, ModelRef } from "../../types";
import { JOB_TYPES, sameJobs, toggledJobs } from "./teamRules";

export function WorkerJobs(props: { model: ModelRef; name: string; assigned: JobType[] | null }) {
  const { model } = props;
  const jobs = useSaveWithRollback<JobType[] | null>(props.assigned, sameJobs);
  const [picking, setPicking] = useState(false);
  const list = jobs.shown ?? [];
  const any = jobs.shown === null && !picking;

  function setAny(on: boolean) {
    if (!on) {
      setPicking(true);
      return;
    }
    setPicking(false);
    if (jobs.shown !== null) void jobs.save(null, () => api.setWorkerJobs(model, null));
  }

  function toggle(job: JobType, on: boolean) {
    const next = toggledJobs(list, job, on);
    if (!next) return;
    setPicking(false);
    void jobs.save(next, () => api.setWorkerJobs(model, next));
  }

  const onlyOne = !any && list.length === 1;
  return (
    <fieldset className="worker-jobs" disabled={jobs.saving}>
      <legend className="visually-hidden">Jobs for {props.name}</legend>
      <label className="check">
        <input type="checkbox" checked={any} onChange={(event) => setAny(event.target.checked)} />
        Takes any job
      </label>
      {!any && (
        <>
          {jobs.shown === null && <p className="hint">Pick the jobs it takes.</p>}
          <div className="worker-job-list">
            {JOB_TYPES.map((job) => {
              const checked = list.includes(job);
              const last = onlyOne && checked;
              return (
                <label
                  key={job}
                  className="check"
                  title={last ? "A worker needs at least one job; tick “Takes any job” instead" : undefined}
                >
                  <input
                    type="checkbox"
                    checked={checked}
                    disabled={last}
                    onChange={(event) => toggle(job, event.target.checked)}
                  />
                  {jobTypeLabel(job)}
                </label>
              );
            })}
          </div>
        </>
      )}
      {jobs.error && <ErrorAlert className="team-card-error" message={jobs.error} />}
    </fieldset>
  );
}

export function DirectEditsToggle(props: { model: ModelRef; on: boolean; needsTest: boolean }) {
  const { model } = props;
  const direct = useSaveWithRollback(props.on, (a, b) => a === b);
  const blocked = props.needsTest && !direct.shown;
  const hint = blocked
    ? "Needs the tool test first."
    : "Its code tasks land in your project without the leader checking them first.";
  return (
    <div className="direct-edits">
      <label className="check" title={blocked ? hint : undefined}>
        <input
          type="checkbox"
          checked={direct.shown}
          disabled={blocked || direct.saving}
          onChange={(event) => {
            const on = event.target.checked;
            void direct.save(on, () => api.setWorkerDirect(model, on));
          }}
        />
        Can change files directly
      </label>
      <p className="hint">{hint}</p>
      {direct.error && <ErrorAlert className="team-card-error" message={direct.error} />}
    </div>
  );
}
