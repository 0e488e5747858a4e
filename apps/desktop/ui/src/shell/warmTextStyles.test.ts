// @vitest-environment jsdom
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { WARM_SAMPLE, warmTextStyles } from "./warmTextStyles";

describe("warmTextStyles", () => {
  it("lays out only classes the style sheet styles, and leaves the host as it was", () => {
    const css = readFileSync(join(__dirname, "../styles.css"), "utf8");
    const classes = [...WARM_SAMPLE.matchAll(/class="([^"]+)"/g)].flatMap((m) => m[1].split(" "));
    expect(classes.length).toBeGreaterThan(5);
    for (const name of classes) expect(css, name).toMatch(new RegExp(`\\.${name}(?![\\w-])`));
    const host = document.createElement("div");
    host.innerHTML = "<p>kept</p>";
    warmTextStyles(host);
    expect(host.innerHTML).toBe("<p>kept</p>");
  });
});
