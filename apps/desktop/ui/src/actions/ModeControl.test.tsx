// @vitest-environment jsdom
import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { ModeControl } from "./ModeControl";

vi.mock("../components/confirm", () => ({ askConfirm: vi.fn() }));
const { askConfirm } = await import("../components/confirm");

describe("the mode control", () => {
  it("asks before bypassing and changes nothing when refused", async () => {
    const onChange = vi.fn();
    vi.mocked(askConfirm).mockResolvedValueOnce(false).mockResolvedValueOnce(true);
    render(<ModeControl value={{ access: "edit", approval: "manual" }} onChange={onChange} />);
    fireEvent.click(screen.getByRole("button", { name: "Manual" }));
    await act(async () => fireEvent.click(screen.getByRole("menuitemradio", { name: /Bypass approvals/ })));
    expect(askConfirm).toHaveBeenLastCalledWith(
      expect.objectContaining({
        title: "Bypass approvals?",
        message: "The model's file changes in this chat will be applied without asking you first.",
        danger: true,
      }),
    );
    expect(onChange).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Manual" }));
    await act(async () => fireEvent.click(screen.getByRole("menuitemradio", { name: /Bypass approvals/ })));
    expect(onChange).toHaveBeenCalledWith({ access: "edit", approval: "bypass" });
  });

  it("offers five modes for tasks, chosen by their digits, and switches commands", async () => {
    const onChange = vi.fn();
    render(<ModeControl value={{ access: "agent", approval: "auto" }} onChange={onChange} task />);
    fireEvent.click(screen.getByRole("button", { name: "Auto" }));
    const items = screen.getAllByRole("menuitemradio");
    expect(items).toHaveLength(5);
    expect(document.activeElement).toBe(items[0]);
    fireEvent.keyDown(items[0], { key: "ArrowUp" });
    expect(document.activeElement).toBe(items[4]);
    await act(async () => fireEvent.keyDown(items[4], { key: "2" }));
    expect(onChange).toHaveBeenLastCalledWith({ access: "agent", approval: "manual" });
    expect(screen.queryByRole("menu")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /Commands on/ }));
    await act(async () => {});
    expect(onChange).toHaveBeenLastCalledWith({ access: "edit", approval: "auto" });
  });

  it("asks before turning commands on in Bypass", async () => {
    const onChange = vi.fn();
    vi.mocked(askConfirm).mockResolvedValueOnce(false);
    render(<ModeControl value={{ access: "edit", approval: "bypass" }} onChange={onChange} />);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /Commands off/ })));
    expect(askConfirm).toHaveBeenLastCalledWith(expect.objectContaining({ title: "Run commands without asking?" }));
    expect(onChange).not.toHaveBeenCalled();
  });
});
