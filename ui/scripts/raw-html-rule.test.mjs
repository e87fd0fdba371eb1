import { describe, expect, it } from "vitest";
import { findRawHtml } from "./raw-html-rule.mjs";

describe("findRawHtml", () => {
  it.each([
    ["<div dangerouslySetInnerHTML={{ __html: text }} />", "dangerouslySetInnerHTML"],
    ["node.innerHTML = text;", "innerHTML/outerHTML assignment"],
    ["node.innerHTML=text", "innerHTML/outerHTML assignment"],
    ["node.outerHTML = text;", "innerHTML/outerHTML assignment"],
    ["node.innerHTML += more;", "innerHTML/outerHTML assignment"],
    ["node.innerHTML ??= fallback;", "innerHTML/outerHTML assignment"],
    ['node["innerHTML"] = text;', "innerHTML/outerHTML assignment"],
    ["node\n  .innerHTML = text", "innerHTML/outerHTML assignment"],
    ['node.insertAdjacentHTML("beforeend", text);', "insertAdjacentHTML"],
  ])("flags %j", (source, rule) => {
    expect(findRawHtml(source).map((f) => f.rule)).toEqual([rule]);
  });

  it.each([
    "const html = node.innerHTML;",
    "if (node.innerHTML === '') return;",
    "if (node.outerHTML == other) return;",
    "node.textContent = text;",
    "const innerHTMLLength = 3;",
    "<div>{text}</div>",
  ])("allows %j", (source) => {
    expect(findRawHtml(source)).toEqual([]);
  });

  it("reports the line of each finding", () => {
    const source = "const a = 1;\nnode.innerHTML = a;\nconst b = 2;\n<p dangerouslySetInnerHTML={x} />";
    expect(findRawHtml(source).map((f) => f.line)).toEqual([2, 4]);
  });
});
