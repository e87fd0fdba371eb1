// Lint for the interface: TypeScript's recommended checks where they find faults rather than
// style, the rules of hooks with their dependency lists, the raw-HTML ban, and the floors the
// source folders stand on.
import { fileURLToPath } from "node:url";
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";
import { floors } from "./eslint/floors.mjs";
import tarnwick from "./eslint/no-raw-html.mjs";

// The floors of ui/src, lowest first. A module imports from its own folder and from the floors
// below; tests and the test helpers stand outside the floors.
const FLOORS = [
  ["lib", "i18n", "styles"],
  ["bridge"],
  // Records and the rules read from them: tabs and panes, hosts, paths, preferences, shortcut keys.
  ["models", "preferences"],
  ["stores"],
  // Pieces every feature shows: dialogs, menus, focus, window chrome, the workspace's keys.
  ["components"],
  ["broadcast", "files", "guide", "hosts", "overview", "palette", "sessionTools", "settings", "sshPrompt", "startup", "updates", "workspaces"],
  // The terminal pane, which shows the session tools' metrics strip in its header.
  ["terminal"],
  // Features that hold or drive terminal panes.
  ["assistant", "commandTips", "quickCommands", "tabs"],
  ["app"],
  // The entry script and the app shell.
  [""],
];

export default tseslint.config(
  { ignores: ["dist/", "node_modules/"] },
  {
    files: ["**/*.{ts,tsx,js,mjs}"],
    extends: [js.configs.recommended, ...tseslint.configs.recommended],
    plugins: { "react-hooks": reactHooks, tarnwick: { ...tarnwick, rules: { ...tarnwick.rules, floors } } },
    languageOptions: { ecmaVersion: 2022, sourceType: "module" },
    linterOptions: { reportUnusedDisableDirectives: "error" },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      "tarnwick/no-raw-html": "error",
      // A leading underscore marks a binding that is unused on purpose (a rest-destructure that
      // drops fields, a stub's parameters), as the compiler's own unused checks already accept.
      "@typescript-eslint/no-unused-vars": [
        "error",
        { argsIgnorePattern: "^_", varsIgnorePattern: "^_", destructuredArrayIgnorePattern: "^_" },
      ],
      // A terminal's text handling matches control characters on purpose (escape sequences,
      // pasted controls, file names that must not carry them).
      "no-control-regex": "off",
    },
  },
  {
    files: ["src/**/*.{ts,tsx}"],
    ignores: ["src/**/*.test.{ts,tsx}", "src/test/**"],
    rules: {
      "tarnwick/floors": ["error", { root: fileURLToPath(new URL("./src", import.meta.url)), floors: FLOORS }],
    },
  },
  {
    // Outside the bridge, backend commands are called through the typed command map only.
    files: ["src/**/*.{ts,tsx}"],
    ignores: ["src/bridge/**"],
    rules: {
      "no-restricted-imports": [
        "error",
        {
          patterns: [
            {
              group: ["**/bridge", "**/bridge/*"],
              importNames: ["invoke"],
              message: "Call backend commands with `call` (typed by the command map), not `invoke`.",
            },
          ],
        },
      ],
    },
  },
);
