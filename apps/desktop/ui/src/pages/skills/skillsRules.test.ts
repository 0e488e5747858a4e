import { describe, expect, it } from "vitest";
import { commitCount, packsToCheck, pathPieces } from "./skillsRules";

describe("the skills page rules", () => {
  it("counts commits, splits paths after separators and picks the packs still to check", () => {
    expect([0, 1, 2].map(commitCount)).toEqual(["0 new commits", "1 new commit", "2 new commits"]);
    expect(pathPieces("/home/ada/skills")).toEqual(["/", "home/", "ada/", "skills"]);
    expect(pathPieces("C:\\Users\\ada\\")).toEqual(["C:\\", "Users\\", "ada\\"]);
    const pack = (name: string, source_url: string | null) => ({ name, path: `/s/${name}`, source_url, skills: [] });
    const catalog = {
      root: "/s",
      problems: [],
      packs: [pack("a", "https://h/a"), pack("b", null), pack("c", "https://h/c")],
    };
    expect(packsToCheck(catalog, new Set(["a"]))).toEqual(["c"]);
  });
});
