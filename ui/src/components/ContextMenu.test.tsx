import { afterEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { click, keyDown, mount, pointerDown, unmountAll } from "../test/render";
import { ContextMenu, placeMenu } from "./ContextMenu";
import type { MenuItem } from "./menuItems";

afterEach(() => unmountAll());

describe("placeMenu", () => {
  it.each<[string, [number, number, number, number, number, number], { left: number; top: number }]>([
    ["fits where asked", [100, 100, 200, 150, 1280, 820], { left: 100, top: 100 }],
    ["moves left at the right edge", [1200, 100, 200, 150, 1280, 820], { left: 1072, top: 100 }],
    ["moves up at the bottom edge", [100, 800, 200, 150, 1280, 820], { left: 100, top: 662 }],
    ["stays 8 px from the top-left corner", [2, 3, 200, 150, 1280, 820], { left: 8, top: 8 }],
    ["keeps the margin when the menu is wider than the window", [50, 50, 400, 100, 300, 820], { left: 8, top: 50 }],
  ])("%s", (_, args, expected) => {
    expect(placeMenu(...args)).toEqual(expected);
  });
});

function setup(overrides: Partial<{ items: MenuItem[] }> = {}) {
  const ran: string[] = [];
  const onClose = vi.fn(() => ran.push("close"));
  const items: MenuItem[] = overrides.items ?? [
    { id: "head", kind: "header", label: "web-01" },
    { id: "open", label: "Open", onSelect: () => ran.push("open") },
    { id: "off", label: "Unavailable", disabled: true, onSelect: () => ran.push("off") },
    { id: "div", kind: "divider" },
    { id: "rename", label: "Rename", shortcut: "F2", onSelect: () => ran.push("rename") },
    { id: "delete", label: "Delete", danger: true, onSelect: () => ran.push("delete") },
  ];
  const opener = document.createElement("button");
  document.body.appendChild(opener);
  opener.focus();
  const view = mount(<ContextMenu x={40} y={40} items={items} onClose={onClose} />);
  return { view, ran, onClose, opener, cleanup: () => opener.remove() };
}

const focusedId = () => (document.activeElement as HTMLElement | null)?.dataset.testid;

describe("ContextMenu", () => {
  it("focuses the first enabled entry and is named by its header", () => {
    const { view, cleanup } = setup();
    expect(focusedId()).toBe("menu-item-open");
    expect(view.get("context-menu").getAttribute("aria-label")).toBe("web-01");
    cleanup();
  });

  it("moves through enabled entries cyclically with the arrows, Home and End", () => {
    const { view, cleanup } = setup();
    const menu = view.get("context-menu");
    const moves: [string, string][] = [
      ["ArrowDown", "menu-item-rename"],
      ["ArrowDown", "menu-item-delete"],
      ["ArrowDown", "menu-item-open"],
      ["ArrowUp", "menu-item-delete"],
      ["Home", "menu-item-open"],
      ["End", "menu-item-delete"],
    ];
    for (const [key, expected] of moves) {
      keyDown(document.activeElement ?? menu, key);
      expect(focusedId(), key).toBe(expected);
    }
    cleanup();
  });

  it("closes first and then runs the chosen entry", () => {
    const { view, ran, cleanup } = setup();
    click(view.get("menu-item-rename"));
    expect(ran).toEqual(["close", "rename"]);
    cleanup();
  });

  it("does not run a disabled entry", () => {
    const { view, ran, cleanup } = setup();
    click(view.get("menu-item-off"));
    expect(ran).toEqual([]);
    cleanup();
  });

  it("closes on Escape, returns focus to where it was and stops the key", () => {
    const { onClose, opener, cleanup } = setup();
    const outer = vi.fn();
    window.addEventListener("keydown", outer);
    keyDown(document.activeElement!, "Escape");
    window.removeEventListener("keydown", outer);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(document.activeElement).toBe(opener);
    expect(outer).not.toHaveBeenCalled();
    cleanup();
  });

  it.each([
    ["a press outside", () => pointerDown(document.body)],
    ["Tab", () => keyDown(document.activeElement!, "Tab")],
    ["the window losing focus", () => act(() => void window.dispatchEvent(new Event("blur")))],
  ])("closes on %s", (_, action) => {
    const { onClose, cleanup } = setup();
    action();
    expect(onClose).toHaveBeenCalledTimes(1);
    cleanup();
  });

  it("stays open on a press inside and suppresses its own context menu", () => {
    const { view, onClose, cleanup } = setup();
    pointerDown(view.get("menu-item-open"));
    const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    act(() => void view.get("context-menu").dispatchEvent(event));
    expect(onClose).not.toHaveBeenCalled();
    expect(event.defaultPrevented).toBe(true);
    cleanup();
  });

  it("draws danger entries, shortcuts and dividers", () => {
    const { view, cleanup } = setup();
    expect(view.get("menu-item-delete").className).toContain("kx-menu-item-danger");
    expect(view.get("menu-item-rename").textContent).toBe("RenameF2");
    expect(view.get("context-menu").querySelectorAll("[role='separator']")).toHaveLength(1);
    cleanup();
  });

  it("renders labels from outside as text", () => {
    const { view, cleanup } = setup({
      items: [{ id: "x", label: "<b>bold</b><img src=x>", onSelect: () => {} }],
    });
    expect(view.get("menu-item-x").textContent).toBe("<b>bold</b><img src=x>");
    expect(view.get("context-menu").querySelector("img, b")).toBeNull();
    cleanup();
  });
});
