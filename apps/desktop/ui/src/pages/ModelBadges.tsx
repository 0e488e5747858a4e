// What a model can do, as badges: its tool test or advertised tools, vision, thinking, context.
import { formatCount } from "../lib/format";
import type { ModelInfo } from "../types";

export function ModelBadges({ model }: { model: ModelInfo }) {
  const test = model.tool_test;
  return (
    <span className="model-badges">
      {test ? (
        <span className={`badge ${test.passed ? "good" : "warning"}`} title={test.detail}>
          {test.passed ? "Tools ✓ tested" : "Tools ✗ tested"}
        </span>
      ) : (
        model.capabilities?.tools === "yes" && (
          <span className="badge neutral" title="Advertised by the server; not yet tested">
            Tools
          </span>
        )
      )}
      {model.capabilities?.vision === "yes" && <span className="badge neutral">Vision</span>}
      {model.capabilities?.reasoning === "yes" && <span className="badge neutral">Thinking</span>}
      {model.context_length != null && (
        <span className="badge neutral" title={`${model.context_length.toLocaleString()} tokens`}>
          {formatCount(model.context_length)} context
        </span>
      )}
    </span>
  );
}
