// @vitest-environment node
import { ESLint, RuleTester } from "eslint";
import { fileURLToPath } from "node:url";
import tseslint from "typescript-eslint";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { floors } from "./floors.mjs";

RuleTester.afterAll = afterAll;
RuleTester.describe = describe;
RuleTester.it = it;
RuleTester.itOnly = it.only;

const tester = new RuleTester({ languageOptions: { parser: tseslint.parser } });
const options = [{ root: "/ui/src", floors: [["lib"], ["bridge"], ["stores"], ["files", "hosts"], ["tabs"], [""]] }];

const valid = (filename, code) => ({ filename, code, options });
const invalid = (filename, code, messageId) => ({ filename, code, options, errors: [{ messageId }] });

tester.run("floors", floors, {
  valid: [
    valid("/ui/src/stores/tabStore.ts", 'import { call } from "../bridge";'),
    valid("/ui/src/stores/tabStore.ts", 'import { formatBytes } from "../lib/formatBytes";'),
    valid("/ui/src/tabs/TabStrip.tsx", 'import { FileRow } from "../files/FileRow";'),
    valid("/ui/src/files/FileRow.tsx", 'import { splitName } from "./names";'),
    valid("/ui/src/files/remote/Editor.tsx", 'import { FileRow } from "../FileRow";'),
    valid("/ui/src/main.tsx", 'import { App } from "./App";\nimport { useTabStore } from "./stores/tabStore";'),
    valid("/ui/src/files/FileRow.tsx", 'import { create } from "zustand";'),
    valid("/ui/src/files/FileRow.tsx", 'import "./fileRow.css";'),
    // Files outside the source root (the lint configuration, its rules) are not on the floors.
    valid("/ui/eslint/floors.mjs", 'import { x } from "../src/tabs/TabStrip";'),
  ],
  invalid: [
    invalid("/ui/src/stores/tabStore.ts", 'import { TabStrip } from "../tabs/TabStrip";', "upward"),
    invalid("/ui/src/lib/clipboard.ts", 'import { call } from "../bridge";', "upward"),
    invalid("/ui/src/stores/tabStore.ts", 'import type { Tab } from "../tabs/tabModel";', "upward"),
    invalid("/ui/src/stores/tabStore.ts", 'export { TabStrip } from "../tabs/TabStrip";', "upward"),
    invalid("/ui/src/stores/tabStore.ts", 'export * from "../tabs/TabStrip";', "upward"),
    invalid("/ui/src/stores/tabStore.ts", 'const strip = import("../tabs/TabStrip");', "upward"),
    invalid("/ui/src/stores/tabStore.ts", 'import "../tabs/tabs.css";', "upward"),
    invalid("/ui/src/files/remote/Editor.tsx", 'import { TabStrip } from "../../tabs/TabStrip";', "upward"),
    invalid("/ui/src/tabs/TabStrip.tsx", 'import { App } from "../App";', "upward"),
    // Two folders of one floor may not lean on each other: that is how circles start.
    invalid("/ui/src/files/FileRow.tsx", 'import { hostLabel } from "../hosts/hostLabel";', "sideways"),
    invalid("/ui/src/hosts/HostRow.tsx", 'import { FileRow } from "../files/FileRow";', "sideways"),
    // A folder the floor list does not name, on either end of the import.
    invalid("/ui/src/stores/tabStore.ts", 'import { fixture } from "../test/fixtures";', "unplaced"),
    invalid("/ui/src/guide/Guide.tsx", 'import { call } from "../bridge";', "unplaced"),
  ],
});

describe("the interface's own floors", () => {
  const eslint = new ESLint({ cwd: fileURLToPath(new URL("..", import.meta.url)) });
  const findings = async (filePath, code) =>
    (await eslint.lintText(code, { filePath }))[0].messages.filter((m) => m.ruleId === "tarnwick/floors").map((m) => m.message);

  // The first lint loads the configuration and the TypeScript parser, which takes a while on a
  // loaded machine; the bound only stops a hung run.
  beforeAll(() => eslint.lintText("", { filePath: "src/main.tsx" }), 120_000);

  it.each([
    ["src/stores/tabStore.ts", 'export { TabStrip } from "../tabs/TabStrip";', "stores/ (floor 4) may not import from tabs/ (floor 8)"],
    ["src/i18n/useLocale.ts", 'export { useLocaleThemeStore } from "../stores/localeThemeStore";', "i18n/ (floor 1) may not import from stores/"],
    ["src/bridge/commands.ts", 'export type { Tab } from "../models/tabModel";', "bridge/ (floor 2) may not import from models/"],
    ["src/terminal/PaneHeader.tsx", 'export { TabStrip } from "../tabs/TabStrip";', "terminal/ (floor 7) may not import from tabs/ (floor 8)"],
    ["src/files/FilePane.tsx", 'export { HostEditor } from "../hosts/HostEditor";', "both stand on floor 6"],
    ["src/updates/UpdateDialog.tsx", 'export { TitleBar } from "../app/TitleBar";', "updates/ (floor 6) may not import from app/ (floor 9)"],
  ])("refuse %s importing %s", async (filePath, code, message) => {
    const found = await findings(filePath, code);
    expect(found).toHaveLength(1);
    expect(found[0]).toContain(message);
  });

  it.each([
    ["src/tabs/PaneLayer.tsx", 'export { default as TerminalView } from "../terminal/TerminalView";'],
    ["src/stores/tabStore.ts", 'export type { Tab } from "../models/tabModel";'],
    ["src/tabs/PaneLayer.test.tsx", 'export { AppRoot } from "../app/AppRoot";'],
  ])("let %s import %s", async (filePath, code) => {
    expect(await findings(filePath, code)).toEqual([]);
  });
});
