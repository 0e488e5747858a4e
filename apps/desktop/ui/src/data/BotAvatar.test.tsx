// @vitest-environment jsdom
import { act, render, screen } from "@testing-library/react";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { BotAvatar, type BotState } from "./BotAvatar";
import { botFeatures, fnv1a, modelKey, type BotFeatures, type SizeTier } from "./teamDisplay";

// jsdom has no intersection observer: this one lets the test say what is on screen.
const observed = new Set<Element>();
let report: IntersectionObserverCallback = () => {};
globalThis.IntersectionObserver = class {
  constructor(callback: IntersectionObserverCallback) {
    report = callback;
  }
  observe(element: Element) {
    observed.add(element);
  }
  unobserve(element: Element) {
    observed.delete(element);
  }
  disconnect() {}
} as unknown as typeof IntersectionObserver;

/** A model whose robot has the features asked for. */
function modelWith(want: (f: BotFeatures) => boolean) {
  for (let i = 0; ; i++) {
    const model = { provider_id: "p", model_id: `m${i}` };
    if (want(botFeatures(fnv1a(modelKey(model))))) return model;
  }
}

const drawn = (tier: SizeTier, accessory: number, state: BotState = "idle") => {
  const { container } = render(
    <BotAvatar model={modelWith((f) => f.accessory === accessory)} tier={tier} state={state} />,
  );
  const count = (selector: string) => container.querySelectorAll(selector).length;
  return {
    root: container.firstElementChild as HTMLElement,
    parts: {
      antenna: count(".bot-antenna"),
      antennaBalls: count(".bot-antenna circle"),
      accessory: count(".bot-accessory"),
      led: count(".bot-led"),
      cheeks: count(".bot-cheeks"),
      ears: count(".bot-ears"),
      rings: count(".bot-frame-ring") + count(".bot-inner-ring"),
      gem: count(".bot-gem"),
    },
  };
};

describe("a robot avatar", () => {
  it.each([
    // tier, accessory, the parts drawn
    ["small", 3, { antenna: 0, accessory: 0, led: 0, cheeks: 0, ears: 0, rings: 0, gem: 0 }],
    ["small", 4, { antenna: 0, accessory: 0, led: 0, cheeks: 0, ears: 0, rings: 0, gem: 0 }],
    ["medium", 3, { antenna: 1, accessory: 0, led: 1, cheeks: 1, ears: 0, rings: 0, gem: 0 }],
    ["medium", 1, { antenna: 1, accessory: 1, led: 0, cheeks: 1, ears: 0, rings: 0, gem: 0 }],
    ["large", 3, { antenna: 1, accessory: 0, led: 1, cheeks: 1, ears: 1, rings: 1, gem: 0 }],
    ["xl", 3, { antenna: 1, accessory: 0, led: 0, cheeks: 1, ears: 1, rings: 2, gem: 1 }],
    ["xl", 2, { antenna: 1, accessory: 2, led: 0, cheeks: 1, ears: 1, rings: 2, gem: 1 }],
  ] as const)("of tier %s with accessory %i draws its tier's parts", (tier, accessory, parts) => {
    const { parts: got } = drawn(tier, accessory);
    const { antennaBalls, ...rest } = got;
    expect(rest).toEqual(parts);
    if (tier === "xl") expect(antennaBalls).toBe(2);
  });

  it("draws the same robot for the same key everywhere, with its hash's pace and delay", () => {
    const model = { provider_id: "p", model_id: "qwen" };
    const f = botFeatures(fnv1a("p/qwen"));
    const first = render(<BotAvatar model={model} tier="large" state="idle" />).container.innerHTML;
    const again = render(<BotAvatar model={{ ...model }} tier="large" state="idle" />).container.innerHTML;
    expect(again).toBe(first);
    const avatar = screen.getAllByRole("img", { name: "qwen" })[0];
    expect(avatar.style.getPropertyValue("--bot-delay")).toBe(`${f.delayMs}ms`);
    expect(avatar.style.getPropertyValue("--bot-pace")).toBe(f.pace);
    expect(avatar.className).toBe(`bot-avatar tier-large state-idle idle-${f.idle}`);
    expect(avatar.style.width).toBe("68px");
  });

  it("wears the leader's crown above it and takes its label from the title", () => {
    render(
      <BotAvatar
        model={{ provider_id: "p", model_id: "big" }}
        tier="xl"
        state="running"
        leader
        size={100}
        title="Ada: working"
      />,
    );
    const avatar = screen.getByRole("img", { name: "Ada: working" });
    expect(avatar.getAttribute("title")).toBe("Ada: working");
    const crown = avatar.querySelector(".bot-crown") as HTMLElement;
    expect(crown.getAttribute("title")).toBe("Leader");
    expect(crown.style.top).toBe("-12px");
    expect(crown.querySelector("svg")?.getAttribute("width")).toBe("26");
  });

  it("glows only while running and is in awe only while idle", () => {
    const model = { provider_id: "p", model_id: "m" };
    const { container, rerender } = render(<BotAvatar model={model} tier="medium" state="running" awe />);
    const avatar = container.firstElementChild as HTMLElement;
    expect(avatar.classList.contains("awe")).toBe(false);
    const glow = container.querySelector(".bot-glow");
    expect(glow?.getAttribute("fill")).toBe(`url(#${container.querySelector("radialGradient")?.id})`);
    rerender(<BotAvatar model={model} tier="medium" state="idle" awe />);
    expect(avatar.classList.contains("awe")).toBe(true);
    expect(container.querySelector(".bot-glow")).toBeNull();
    expect(container.querySelectorAll(".bot-awe-mouth, .bot-sparkles path")).toHaveLength(3);
  });

  it("pauses while it is off screen or inside a hidden view", () => {
    const { container, unmount } = render(
      <BotAvatar model={{ provider_id: "p", model_id: "m" }} tier="small" state="running" />,
    );
    const avatar = container.firstElementChild as HTMLElement;
    expect(observed.has(avatar)).toBe(true);
    const seen = (isIntersecting: boolean) =>
      act(() =>
        report(
          [{ target: avatar, isIntersecting } as unknown as IntersectionObserverEntry],
          {} as IntersectionObserver,
        ),
      );
    seen(false);
    expect(avatar.classList.contains("paused")).toBe(true);
    seen(true);
    expect(avatar.classList.contains("paused")).toBe(false);
    unmount();
    expect(observed.has(avatar)).toBe(false);
  });
});

describe("the avatar's motion", () => {
  // Read from the file: the test run leaves style sheets out of the modules it loads.
  const css = readFileSync(join(__dirname, "BotAvatar.css"), "utf8");
  const keyframes = [...css.matchAll(/@keyframes ([\w-]+) \{([\s\S]*?)\n\}/g)].map(([, name, body]) => ({
    name,
    body,
  }));

  it("animates nothing but transform and opacity", () => {
    expect(keyframes.length).toBeGreaterThan(10);
    for (const { name, body } of keyframes) {
      const properties = new Set([...body.matchAll(/([\w-]+):/g)].map((m) => m[1]));
      expect([name, [...properties].filter((p) => p !== "transform" && p !== "opacity")]).toEqual([name, []]);
    }
  });

  it("uses only keyframes it defines, and stops every one of them for reduced motion", () => {
    const names = new Set(keyframes.map((k) => k.name));
    const used = [...css.matchAll(/animation: (bot-[\w-]+)/g)].map((m) => m[1]);
    expect(used.filter((name) => !names.has(name))).toEqual([]);
    const reduced = /@media \(prefers-reduced-motion: reduce\) \{([\s\S]*?)\n\}/.exec(css)?.[1] ?? "";
    expect(reduced).toMatch(/\.bot-avatar \* \{\s*animation: none !important;/);
    expect(reduced).toMatch(/\.bot-avatar\.state-running \.bot-status-ring \{\s*stroke-dasharray: none;/);
  });
});
