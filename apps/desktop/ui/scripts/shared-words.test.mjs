import { describe, expect, it } from "vitest";
import {
  compareReplyTexts,
  compareWords,
  constantText,
  cppStringLiterals,
  interfaceMembers,
  pageTextMatches,
  unionWords,
} from "./shared-words.mjs";

describe("shared words", () => {
  const places = { kind: "event type", backendPlace: "core/events.cpp", frontendPlace: "events.ts" };

  it.each([
    ["the same words in another order", ["chat_delta", "git_changed"], ["git_changed", "chat_delta"], []],
    [
      "a word on one side only, each way",
      ["chat_delta", "chat_finished"],
      ["chat_delta", "chat_done"],
      [
        'the front end\'s event type "chat_done" (events.ts) is not one the back end has (core/events.cpp)',
        "the back end's event type \"chat_finished\" (core/events.cpp) is missing from the front end's (events.ts)",
      ],
    ],
  ])("%s", (_, backend, frontend, problems) => {
    expect(compareWords({ ...places, backend, frontend })).toEqual(problems);
  });

  it("reads the front end's words from the declarations", () => {
    const source = `
      export type ErrorCode =
        | "not_found"
        | "git_hub";
      export interface AppEventMembers {
        chat_delta: { content: string };
        providers_changed: object;
      }
      type Other = "x";`;
    expect(unionWords(source, "a.ts", "ErrorCode")).toEqual(["not_found", "git_hub"]);
    expect(interfaceMembers(source, "a.ts", "AppEventMembers")).toEqual(["chat_delta", "providers_changed"]);
    expect(unionWords(source, "a.ts", "Missing")).toBeNull();
  });
});

describe("C++ string literals", () => {
  it("joins adjacent literals and skips what is not a string", () => {
    const source = [
      '#include "reply/agent_run.hpp"',
      '// "a comment"',
      "constexpr long kBig = 1'000'000;",
      "char quote = '\"';",
      'auto text = fmt::format("Stopped after {} steps: "  /* "not this" */',
      '                        "the model \\"looped\\".\\n", n);',
      'auto raw = R"js({"a": ")"})js";',
      'auto wide = L"wide";',
    ].join("\n");
    expect(cppStringLiterals(source)).toEqual([
      { text: 'Stopped after {} steps: the model "looped".\n', line: 5 },
      { text: '{"a": ")"}', line: 7 },
      { text: "wide", line: 8 },
    ]);
  });
});

describe("the page's text matches", () => {
  it("finds the comparisons of message and error texts with fixed texts", () => {
    const source = [
      'import { LIMIT } from "./texts";',
      "const STOPPED = /^Stopped after \\d+ steps/;",
      'const BUSY = "changing this workspace";',
      "export function rules(message, failed, event, draft) {",
      "  const a = STOPPED.test(message.content);",
      "  const b = failed.message.includes(BUSY);",
      '  const c = message.content.trim().startsWith("Stopped");',
      '  const d = message.error === "Failed." || message.content.match(/limit$/);',
      '  const e = event.key === "Enter" || message.content === "" || message.content.includes(draft);',
      '  const f = ["a", "b"].includes(message.status);',
      '  const h = barrier.reason.startsWith("the job needs tools");',
      "  const g = message.content.endsWith(LIMIT);",
      "}",
    ].join("\n");
    const matches = pageTextMatches(source, "page.ts");
    expect(matches.map(({ line, test, text, pattern, name }) => [line, test, text ?? name ?? String(pattern)])).toEqual(
      [
        [5, "pattern", "/^Stopped after \\d+ steps/"],
        [6, "includes", "changing this workspace"],
        [7, "startsWith", "Stopped"],
        [8, "equals", "Failed."],
        [8, "pattern", "/limit$/"],
        [11, "startsWith", "the job needs tools"],
        [12, "imported", "LIMIT"],
      ],
    );
    expect(compareReplyTexts({ matches: matches.slice(-1), texts: [], places: "src/reply/" })).toEqual([
      "page.ts:12 compares a text with LIMIT, which it imports, so the build cannot read it; write the text or pattern in this file",
    ]);
    expect(constantText(source, "page.ts", "BUSY")).toBe("changing this workspace");
    expect(constantText(source, "page.ts", "STOPPED")).toBeNull();
  });

  it("reports a match no back-end text meets, with placeholders read as numbers", () => {
    const matches = pageTextMatches(
      [
        "const STOPPED = /^Stopped after \\d+ steps/;",
        "STOPPED.test(m.content);",
        'm.content.includes("the limit set in Settings");',
        'failed.message.includes("changing this workspace");',
      ].join("\n"),
      "page.ts",
    );
    const backEnd = ["Stopped after {} steps, the limit set in Settings.", "another chat is changing this workspace"];
    expect(compareReplyTexts({ matches, texts: backEnd, places: "src/reply/" })).toEqual([]);

    const reworded = [
      "Halted after {} steps, the limit chosen in Settings.",
      "another chat is changing this workspace",
    ];
    expect(compareReplyTexts({ matches, texts: reworded, places: "src/reply/" })).toEqual([
      "page.ts:2 compares a text with /^Stopped after \\d+ steps/, but the back end writes no such text (src/reply/); reword both sides together",
      'page.ts:3 compares a text with includes "the limit set in Settings", but the back end writes no such text (src/reply/); reword both sides together',
    ]);
  });
});
