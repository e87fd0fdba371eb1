import { Linter, RuleTester } from "eslint";
import tseslint from "typescript-eslint";
import { afterAll, describe, expect, it } from "vitest";
import { noRawHtml } from "./no-raw-html.mjs";

RuleTester.afterAll = afterAll;
RuleTester.describe = describe;
RuleTester.it = it;
RuleTester.itOnly = it.only;

// The interface's own parser, so TypeScript and JSX forms are read as the lint run reads them.
const languageOptions = { parser: tseslint.parser, parserOptions: { ecmaFeatures: { jsx: true } } };
const tester = new RuleTester({ languageOptions });

const invalid = (code, messageId, count = 1) => ({ code, errors: Array(count).fill({ messageId }) });

tester.run("no-raw-html", noRawHtml, {
  valid: [
    "const html = node.innerHTML;",
    "if (node.innerHTML === '') { done(); }",
    "if (node.outerHTML == other) { done(); }",
    "node.textContent = text;",
    "const innerHTMLLength = 3;",
    "const el = <div>{text}</div>;",
    "node.insertAdjacentText('beforeend', text);",
    "node[key] = text;",
    "log.write(text);",
    "stream.writeln(text);",
    "const options = { innerHTML: 1 };",
    "// node.innerHTML = text;",
    "const note = 'set dangerouslySetInnerHTML and insertAdjacentHTML';",
  ],
  invalid: [
    invalid("const el = <div dangerouslySetInnerHTML={{ __html: text }} />;", "reactHtmlProp"),
    invalid("createElement('div', { dangerouslySetInnerHTML: { __html: text } });", "reactHtmlProp"),
    invalid("const props = { ['dangerouslySetInnerHTML']: html };", "reactHtmlProp"),
    invalid("node.innerHTML = text;", "htmlAssignment"),
    invalid("node.innerHTML=text", "htmlAssignment"),
    invalid("node.outerHTML = text;", "htmlAssignment"),
    invalid("node.innerHTML += more;", "htmlAssignment"),
    invalid("node.innerHTML ??= fallback;", "htmlAssignment"),
    invalid('node["innerHTML"] = text;', "htmlAssignment"),
    invalid("node[`outerHTML`] = text;", "htmlAssignment"),
    invalid("node\n  .innerHTML = text", "htmlAssignment"),
    invalid("node!.innerHTML = text;", "htmlAssignment"),
    invalid("(node as HTMLElement).innerHTML = text;", "htmlAssignment"),
    invalid("a.innerHTML = b.outerHTML = text;", "htmlAssignment", 2),
    invalid('node.insertAdjacentHTML("beforeend", text);', "insertAdjacentHTML"),
    invalid('node?.insertAdjacentHTML("beforeend", text);', "insertAdjacentHTML"),
    invalid('node["insertAdjacentHTML"]("beforeend", text);', "insertAdjacentHTML"),
    invalid("document.write(text);", "documentWrite"),
    invalid("document.writeln(text);", "documentWrite"),
    invalid("window.document.write(text);", "documentWrite"),
    invalid("globalThis.document['write'](text);", "documentWrite"),
  ],
});

it("reports each finding at its own line", () => {
  const linter = new Linter({ configType: "flat" });
  const messages = linter.verify(
    "const a = 1;\nnode.innerHTML = a;\nconst b = 2;\nconst p = <p dangerouslySetInnerHTML={x} />;",
    [
      {
        languageOptions,
        plugins: { tarnwick: { rules: { "no-raw-html": noRawHtml } } },
        rules: { "tarnwick/no-raw-html": "error" },
      },
    ],
  );
  expect(messages.map((m) => m.line)).toEqual([2, 4]);
});
