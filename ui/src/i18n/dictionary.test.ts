import { describe, expect, it } from "vitest";
import { dictionary } from "./dictionary";

type Node = unknown;

// Every leaf of a locale, as [path, value], in a stable order.
function leaves(node: Node, path = ""): [string, unknown][] {
  if (typeof node === "object" && node !== null) {
    return Object.keys(node)
      .sort()
      .flatMap((key) => leaves((node as Record<string, Node>)[key], path ? `${path}.${key}` : key));
  }
  return [[path, node]];
}

const en = leaves(dictionary.en);
const zh = leaves(dictionary.zh);

describe("dictionary", () => {
  it("holds the same keys in both languages", () => {
    expect(zh.map(([path]) => path)).toEqual(en.map(([path]) => path));
  });

  it("has a text or a function with the same number of arguments for every entry, in both languages", () => {
    for (const [index, [path, value]] of en.entries()) {
      const other = zh[index]![1];
      expect(typeof other, path).toBe(typeof value);
      if (typeof value === "function") expect((other as (...args: never[]) => string).length, path).toBe(value.length);
      else expect(typeof value, path).toBe("string");
    }
  });

  it("has no empty text and no Chinese entry left in English", () => {
    for (const [index, [path, value]] of en.entries()) {
      const other = zh[index]![1];
      if (typeof value !== "string") continue;
      expect(value.trim(), path).not.toBe("");
      expect((other as string).trim(), path).not.toBe("");
      expect(other, path).not.toBe(value);
      expect(/[\u4e00-\u9fff]/.test(other as string), `${path} should be written in Chinese`).toBe(true);
    }
  });

  it.each([
    ["startup.loading", "Checking local data…"],
    ["startup.title", "Local data needs attention"],
    ["startup.reason.unavailable", "Tarnwick could not check local data. Retry, or close and reopen Tarnwick if this continues."],
    ["startup.selected", "Path selected. Use your system copy shortcut."],
    ["startup.retry", "Check again"],
    ["desktopLaunch.title", "Review connection request"],
    ["desktopLaunch.cancel", "Dismiss"],
    ["desktopLaunch.copyManually", "Copy this link from the selected text below."],
    ["chrome.fullscreenFailed", "The window could not switch full screen."],
    ["titleBar.themeDark", "Original"],
    ["route.stages.tunnel", "Opening tunnel through jump host"],
  ])("gives %s the agreed English text", (path, text) => {
    expect(Object.fromEntries(en)[path]).toBe(text);
  });

  it.each([
    ["startup.title", "暂时无法打开本机数据"],
    ["desktopLaunch.title", "确认外部连接请求"],
    ["route.title", "SSH 连接路径"],
    ["route.waiting", "等待建立连接…"],
  ])("gives %s the agreed Chinese text", (path, text) => {
    expect(Object.fromEntries(zh)[path]).toBe(text);
  });

  it("builds the hop text from the hop number and count in both languages", () => {
    expect(dictionary.en.route.hop(2, 3)).toBe("Hop 2 of 3");
    expect(dictionary.zh.route.hop(2, 3)).toBe("第 2 跳，共 3 跳");
  });
});
