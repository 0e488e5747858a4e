// The form that adds a task to the queue, or saves it as a draft.
import { useRef, useState, type KeyboardEvent } from "react";
import type { ModeValue } from "../../actions/actionText";
import { ModeControl } from "../../actions/ModeControl";
import { api, errorText } from "../../api";
import { ErrorAlert } from "../../components/feedback";
import { lastModel, ModelPicker, type ModelChoice } from "../../data/ModelPicker";
import type { Provider, Task, Workspace } from "../../types";
import { NEW_TASK_PRIORITY } from "./queueRules";

export function AddTaskForm({
  workspace,
  providers,
  leaderName,
  queued,
}: {
  workspace: Workspace;
  providers: Provider[];
  leaderName: string | null;
  queued: Task[];
}) {
  const [prompt, setPrompt] = useState("");
  const [more, setMore] = useState(false);
  const [title, setTitle] = useState("");
  const [model, setModel] = useState<ModelChoice | null>(() => lastModel());
  const [mode, setMode] = useState<ModeValue>({ access: "agent", approval: "manual" });
  const [after, setAfter] = useState("");
  const [error, setError] = useState<string | null>(null);
  // Adds still under way, one after the other in the order they were entered.
  const adding = useRef<Promise<void>>(Promise.resolve());
  const noServer = providers.length === 0;
  const blank = prompt.trim() === "";

  function submit(draft: boolean) {
    if (blank) return;
    if (leaderName === null && !model?.modelId) {
      setError("Pick a model under More options.");
      return;
    }
    const input = {
      workspace_id: workspace.id,
      title,
      prompt,
      provider_id: model?.providerId ?? "",
      model_id: model?.modelId ?? "",
      access: mode.access,
      approval: mode.approval,
      priority: NEW_TASK_PRIORITY,
      depends_on: after ? [after] : [],
      draft,
      branch: null,
    };
    // The field is free for the next task at once; a task that cannot be added gets its text back.
    setPrompt("");
    setTitle("");
    setAfter("");
    setError(null);
    adding.current = adding.current.then(async () => {
      try {
        await api.createTask(input);
      } catch (failure) {
        setError(errorText(failure));
        setPrompt((typed) => (typed.trim() ? `${input.prompt}\n${typed}` : input.prompt));
        setTitle((typed) => typed || input.title);
        setAfter((chosen) => chosen || (input.depends_on[0] ?? ""));
      }
    });
  }

  function onKeyDown(event: KeyboardEvent<HTMLTextAreaElement>) {
    if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      submit(false);
    }
  }

  return (
    <form
      className="queue-add"
      onSubmit={(event) => {
        event.preventDefault();
        submit(false);
      }}
    >
      <textarea
        rows={1}
        aria-label="New task"
        placeholder="Add a task: what should it do?"
        value={prompt}
        disabled={noServer}
        onChange={(event) => setPrompt(event.target.value)}
        onKeyDown={onKeyDown}
      />
      <div className="queue-add-footer">
        <ModeControl value={mode} onChange={setMode} task />
        <span className="hint">
          {leaderName !== null
            ? `Runs on the leader, ${leaderName}, which hands work to its workers.`
            : "Enter adds it to the end of the queue."}
        </span>
        <button type="button" className="link-button" onClick={() => setMore((open) => !open)}>
          {more ? "Fewer options" : "More options"}
        </button>
        <button type="submit" className="primary" disabled={noServer || blank}>
          Add
        </button>
      </div>
      {more && (
        <div className="queue-add-more">
          <label>
            Title (optional)
            <input
              value={title}
              placeholder="Taken from the first line if empty"
              onChange={(event) => setTitle(event.target.value)}
            />
          </label>
          {leaderName === null && (
            <label>
              Model
              <ModelPicker value={model} onChange={setModel} />
            </label>
          )}
          <label>
            Runs after
            <select value={after} onChange={(event) => setAfter(event.target.value)}>
              <option value="">Its turn in the queue</option>
              {queued.map((task) => (
                <option key={task.id} value={task.id}>
                  {task.title}
                </option>
              ))}
            </select>
          </label>
          <button type="button" disabled={noServer || blank} onClick={() => submit(true)}>
            Save as draft
          </button>
        </div>
      )}
      {error && <ErrorAlert message={error} />}
    </form>
  );
}
