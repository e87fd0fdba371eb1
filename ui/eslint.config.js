// Lint for the interface: TypeScript's recommended checks where they find faults rather than
// style, the rules of hooks with their dependency lists, and the raw-HTML ban.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";
import tarnwick from "./eslint/no-raw-html.mjs";

export default tseslint.config(
  { ignores: ["dist/", "node_modules/"] },
  {
    files: ["**/*.{ts,tsx,js,mjs}"],
    extends: [js.configs.recommended, ...tseslint.configs.recommended],
    plugins: { "react-hooks": reactHooks, tarnwick },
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
