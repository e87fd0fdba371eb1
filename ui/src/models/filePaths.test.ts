import { describe, expect, it } from "vitest";
import { baseName, isSafeRemoteName, joinRemotePath, parentRemotePath, splitExtension } from "./filePaths";

describe("remote names that may become local file names", () => {
  it.each([
    ["", false],
    [".", false],
    ["..", false],
    ["../../.bashrc", false],
    ["a/b", false],
    ["/etc/passwd", false],
    ["evil\0.txt", false],
    ["...", true],
    [".bashrc", true],
    ["..hidden", true],
    ["name with spaces", true],
    ["a\\b", true],
    ["<img src=x onerror=alert(1)>", true],
  ])("%j is safe: %s", (name, safe) => {
    expect(isSafeRemoteName(name)).toBe(safe);
  });
});

describe("remote paths", () => {
  it.each([
    ["/", "a", "/a"],
    ["", "a", "/a"],
    ["/srv", "a", "/srv/a"],
    ["/srv/", "a", "/srv/a"],
    ["/var//", "log", "/var/log"],
    ["//", "etc", "/etc"],
    ["/srv/data", "..", "/srv/data/.."],
    ["relative", "a", "relative/a"],
  ])("join %j and %j", (dir, name, joined) => expect(joinRemotePath(dir, name)).toBe(joined));

  it.each([
    ["/", "/"],
    ["/srv", "/"],
    ["/srv/data", "/srv"],
    ["/srv/data/", "/srv"],
  ])("parent of %j", (path, parent) => expect(parentRemotePath(path)).toBe(parent));

  it.each([
    ["/home/u/file.txt", "file.txt"],
    ["/home/u/dir/", "dir"],
    ["file", "file"],
  ])("base name of %j", (path, name) => expect(baseName(path)).toBe(name));
});

describe("a name's stem and extension", () => {
  it.each([
    ["a.txt", "a", ".txt"],
    ["report.tar.gz", "report.tar", ".gz"],
    ["README", "README", ""],
    [".bashrc", ".bashrc", ""],
    [".config.json", ".config", ".json"],
    ["trailing.", "trailing", "."],
    ["", "", ""],
  ])("%j", (name, stem, extension) => {
    expect(splitExtension(name)).toEqual({ stem, extension });
  });
});
