import { describe, expect, it } from "vitest";
import { designPath, parseFileLink } from "./fileLinks";
import { urlTransform } from "./Markdown";

describe("file links", () => {
  it.each([
    ["src/app.rs:42", { path: "src/app.rs", line: 42 }],
    ["./src/app.rs#L42-L50", { path: "src/app.rs", line: 42 }],
    ["src/app.rs:42:7", { path: "src/app.rs", line: 42 }],
    ["main.rs:12", { path: "main.rs", line: 12 }],
    ["a/b/../c.md", { path: "a/c.md" }],
    ["src/my%20file.ts", { path: "src/my file.ts" }],
    ["src/app.rs:0", { path: "src/app.rs" }],
  ])("%s opens %j", (href, link) => {
    expect(parseFileLink(href)).toEqual(link);
  });

  it.each([
    "../secrets.txt",
    "/etc/hosts",
    "C:\\x.txt",
    "file.rs?x=1",
    "#section",
    "~/x",
    "",
    "http://x",
    "%E0%A4%A",
    "./",
  ])("%j is no file link", (href) => {
    expect(parseFileLink(href)).toBeNull();
  });

  it("keeps name:line addresses and empties unsafe ones", () => {
    expect(urlTransform("main.rs:12")).toBe("main.rs:12");
    expect(urlTransform("src\\app.rs:42")).toBe("");
    expect(urlTransform("javascript:alert(1)")).toBe("");
    expect(urlTransform("https://example.com/a")).toBe("https://example.com/a");
    expect(urlTransform("src/app.rs")).toBe("src/app.rs");
  });
});

describe("design paths", () => {
  const day = new Date("2026-12-14T23:30:00Z");
  it.each([
    ["Übersicht: Cache & Queue!", "docs/designs/2026-12-14-u-bersicht-cache-queue.md"],
    ["?!…", "docs/designs/2026-12-14-design.md"],
    [`${"a".repeat(49)} bcd`, `docs/designs/2026-12-14-${"a".repeat(49)}.md`],
  ])("%s", (title, path) => {
    expect(designPath(title, day)).toBe(path);
  });
});
