// One issue as read on the GitHub page, with the card that starts work on it.
import { Link, useNavigate } from "react-router-dom";
import { ModelPicker } from "../../data/ModelPicker";
import { relativeTime, shownText } from "../../lib/format";
import type { Access, IssueDetail } from "../../types";
import { GitHubLinkIcon } from "./githubLinks";
import type { useStartIssue } from "./useGitHubLists";

const ACCESS_CHOICES: Array<[Access, string]> = [
  ["ask", "Read only"],
  ["edit", "Edit files · commands off"],
  ["agent", "Edit files · commands on"],
];

export function IssueDetailView({
  detail,
  canStart,
  starting,
}: {
  detail: IssueDetail;
  canStart: boolean;
  starting: ReturnType<typeof useStartIssue>;
}) {
  const navigate = useNavigate();
  const { model, setModel, access, setAccess, startNotice } = starting;
  const start = (queue: boolean) => starting.start(detail, queue);
  return (
    <>
      <h2 className="github-issue-title">
        #{detail.summary.number} {shownText(detail.summary.title)} <GitHubLinkIcon url={detail.summary.html_url} />
      </h2>
      <p className="github-text">{detail.body === "" ? "No description." : detail.body}</p>
      {detail.comments.map((comment, index) => (
        <div key={index} className="github-comment">
          <p className="hint">
            {shownText(comment.author)} · {relativeTime(comment.created_at)}
          </p>
          <p className="github-text">{comment.body}</p>
        </div>
      ))}
      {canStart ? (
        <div className="card github-start">
          <h3>Start work on this issue</h3>
          <p className="hint">
            Creates the branch issue-{detail.summary.number}-… and gives the model the issue text, marked as untrusted.
            Changes still need your approval, and nothing is committed or pushed. A queued issue switches to its branch
            when it starts, and fails with the reason if uncommitted changes are in the way.
          </p>
          <ModelPicker value={model} onChange={setModel} disabled={starting.starting} />
          <label>
            Access{" "}
            <select value={access} onChange={(event) => setAccess(event.target.value as Access)}>
              {ACCESS_CHOICES.map(([value, label]) => (
                <option key={value} value={value}>
                  {label}
                </option>
              ))}
            </select>
          </label>
          <div className="github-start-actions">
            <button
              type="button"
              className="primary"
              disabled={starting.starting || !model?.modelId}
              onClick={() => start(false)}
            >
              Open as chat
            </button>
            <button type="button" disabled={starting.starting || !model?.modelId} onClick={() => start(true)}>
              Add to queue
            </button>
          </div>
          {startNotice && (
            <p className="hint github-notice">
              {startNotice.text}{" "}
              {startNotice.session ? (
                <button
                  type="button"
                  className="link-button"
                  onClick={() => navigate("/workspace", { state: { session: startNotice.session } })}
                >
                  Open the chat
                </button>
              ) : (
                <Link to="/queue">Open the queue</Link>
              )}
            </p>
          )}
        </div>
      ) : (
        <p className="hint">Link the open workspace to this repository to start work on its issues.</p>
      )}
    </>
  );
}
