// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { hideTabStops, restoreTabStops } from "./findWidget";

describe("the find widget's tab stops", () => {
  it("are taken while hidden and given back as they were", () => {
    document.body.innerHTML = `<div class="find-widget"><input id="a"><div id="b" role="button" tabindex="0"></div><textarea id="c" tabindex="2"></textarea></div>`;
    const widget = document.querySelector(".find-widget")!;
    hideTabStops(widget);
    hideTabStops(widget);
    expect(["a", "b", "c"].map((id) => document.getElementById(id)!.getAttribute("tabindex"))).toEqual([
      "-1",
      "-1",
      "-1",
    ]);
    restoreTabStops(widget);
    expect(["a", "b", "c"].map((id) => document.getElementById(id)!.getAttribute("tabindex"))).toEqual([
      null,
      "0",
      "2",
    ]);
  });
});
