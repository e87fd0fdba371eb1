import { describe, expect, it } from "vitest";
import type { FileEntry } from "../bridge";
import { isCodeFile, parsePaneDrag, visibleEntries } from "./fileListing";

const entry = (name: string): FileEntry => ({ name, path: `/d/${name}`, isDir: false, size: 0, modified: null, permissions: null });
const names = [".bashrc", "Notes.MD", "notes.txt", "build", ".cache"].map(entry);

describe("visible entries", () => {
  it.each<[boolean, string, string[]]>([
    [false, "", ["Notes.MD", "notes.txt", "build"]],
    [true, "", [".bashrc", "Notes.MD", "notes.txt", "build", ".cache"]],
    [false, "  NOTES ", ["Notes.MD", "notes.txt"]],
    [false, "bash", []],
    [true, "bash", [".bashrc"]],
  ])("hidden shown %s, filter %j", (showHidden, filter, expected) => {
    expect(visibleEntries(names, showHidden, filter).map((e) => e.name)).toEqual(expected);
  });

  it.each<[string, boolean]>([
    ["main.RS", true],
    ["Makefile", false],
    [".md", true],
    ["archive.tar.gz", false],
  ])("%s is a code file: %s", (name, code) => expect(isCodeFile(name)).toBe(code));
});

describe("pane drag payloads", () => {
  it.each<[string, unknown]>([
    ['{"side":"local","paths":["/a","/b"]}', { side: "local", paths: ["/a", "/b"] }],
    ['{"side":"remote","paths":[]}', { side: "remote", paths: [] }],
    ['{"side":"elsewhere","paths":["/a"]}', null],
    ['{"side":"local","paths":[1]}', null],
    ["not json", null],
    ["null", null],
  ])("%s", (text, expected) => expect(parsePaneDrag(text)).toEqual(expected));
});
