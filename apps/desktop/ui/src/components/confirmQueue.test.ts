import { describe, expect, it } from "vitest";
import { ConfirmQueue, normaliseRequest } from "./confirmQueue";

describe("confirmation queue", () => {
  it("shows requests one after another and settles each promise with its own answer", async () => {
    let changes = 0;
    const queue = new ConfirmQueue(() => changes++);
    const first = queue.ask({ title: "Delete this?" });
    const second = queue.ask(normaliseRequest("Remove that?"));
    expect(queue.current?.title).toBe("Delete this?");
    queue.answer(false);
    expect(queue.current?.title).toBe("Remove that?");
    queue.answer(true);
    expect(queue.current).toBeNull();
    await expect(first).resolves.toBe(false);
    await expect(second).resolves.toBe(true);
    expect(changes).toBe(4);
  });

  it("answers no to everything still waiting when drained, and ignores stray answers", async () => {
    const queue = new ConfirmQueue();
    const answers = [queue.ask({ title: "a" }), queue.ask({ title: "b" })];
    queue.drain();
    queue.answer(true);
    await expect(Promise.all(answers)).resolves.toEqual([false, false]);
  });
});
