// The cards laid out as a tree under the leader, or as a list when the page is narrow.
import type { CSSProperties, ReactNode } from "react";
import { useElementWidth } from "../../components/paneHooks";
import { treeLayout } from "./teamRules";

export interface TreeItem {
  key: string;
  width: number;
  busy: boolean;
  node: ReactNode;
}

export function TeamTree({ root, items }: { root: ReactNode; items: TreeItem[] }) {
  const [measure, width] = useElementWidth();
  const layout = treeLayout(
    width,
    items.map((i) => i.width),
    items.map((i) => i.busy),
  );
  if (layout.kind === "list") {
    return (
      <div ref={measure} className="team-tree list">
        <div className="team-root">{root}</div>
        <div className="team-list">
          {items.map((item) => (
            <div key={item.key} className={`team-list-item${item.busy ? " busy" : ""}`}>
              {item.node}
            </div>
          ))}
        </div>
      </div>
    );
  }
  const style = {
    gridTemplateColumns: `repeat(${2 * layout.columns}, ${layout.halfWidth}px)`,
  } as CSSProperties;
  return (
    <div ref={measure} className="team-tree grid">
      <div className={`team-root${layout.rootBusy ? " busy" : ""}`}>{root}</div>
      <div className="team-grid" style={style}>
        {layout.rows.map((row, r) => (
          <div
            key={`lines-${r}`}
            className={`team-lines${row.drawTrunk ? " trunk" : ""}${row.trunkBusy ? " trunk-busy" : ""}`}
            style={
              {
                gridRow: r + 1,
                gridColumn: "1 / -1",
                "--bar-from": `${row.barFrom}px`,
                "--bar-width": `${row.barWidth}px`,
                "--trunk": `${row.trunk}px`,
                ...(row.flow ? { "--flow-from": `${row.flow.from}px`, "--flow-width": `${row.flow.width}px` } : {}),
              } as CSSProperties
            }
            data-flow={row.flow ? "on" : undefined}
          >
            {row.flow && <span className="team-flow" />}
          </div>
        ))}
        {items.map((item, i) => {
          const place = layout.items[i];
          return (
            <div
              key={item.key}
              className={`team-item${item.busy ? " busy" : ""}`}
              data-key={item.key}
              style={{ gridRow: place.row + 1, gridColumn: `${place.halfColumn} / span 2` }}
            >
              {item.node}
            </div>
          );
        })}
      </div>
    </div>
  );
}
