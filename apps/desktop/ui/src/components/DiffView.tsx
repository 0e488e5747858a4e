import { classifyDiff } from "../lib/diff";

export function DiffView({ diff }: { diff: string }) {
  if (diff.trim() === "") return <p className="hint diff-empty">No changes.</p>;
  return (
    <pre className="diff-view">
      {classifyDiff(diff).map((line, index) => (
        <div key={index} className={`diff-line ${line.kind}`}>
          {line.text}
        </div>
      ))}
    </pre>
  );
}
