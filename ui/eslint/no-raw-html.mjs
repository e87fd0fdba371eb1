// Outside text (server output, file names, errors) must always reach the page as text. This rule
// finds the ways source code could hand a string to the HTML parser instead, by the shape of the
// code rather than its spelling: comparisons and reads of `innerHTML` stay allowed, and a name
// that merely contains one of these words is not a finding.

const HTML_PROPERTIES = new Set(["innerHTML", "outerHTML"]);
const DOCUMENT_WRITERS = new Set(["write", "writeln"]);

/** The property name of a member access, when it is known without running the code. */
function memberName(node) {
  if (node.type !== "MemberExpression") return null;
  if (!node.computed && node.property.type === "Identifier") return node.property.name;
  const key = node.property;
  if (key.type === "Literal" && typeof key.value === "string") return key.value;
  if (key.type === "TemplateLiteral" && key.expressions.length === 0) return key.quasis[0].value.cooked;
  return null;
}

/** True for `document` and `window.document` (or `globalThis.document`). */
function isDocument(node) {
  if (node.type === "Identifier") return node.name === "document";
  return memberName(node) === "document" && node.object.type === "Identifier" && ["window", "globalThis"].includes(node.object.name);
}

function unwrap(node) {
  let current = node;
  while (current.type === "ChainExpression" || current.type === "TSNonNullExpression" || current.type === "TSAsExpression") {
    current = current.expression;
  }
  return current;
}

function propertyKeyName(property) {
  if (property.computed) return property.key.type === "Literal" ? property.key.value : null;
  if (property.key.type === "Identifier") return property.key.name;
  if (property.key.type === "Literal") return property.key.value;
  return null;
}

export const noRawHtml = {
  meta: {
    type: "problem",
    docs: { description: "Forbid handing strings to the HTML parser; render outside text as text" },
    schema: [],
    messages: {
      reactHtmlProp: "dangerouslySetInnerHTML is not allowed: render outside text as text.",
      htmlAssignment: "Assigning {{name}} is not allowed: set textContent or build nodes instead.",
      insertAdjacentHTML: "insertAdjacentHTML is not allowed: use insertAdjacentText or build nodes instead.",
      documentWrite: "document.{{name}} is not allowed: build nodes instead.",
    },
  },
  create(context) {
    return {
      JSXAttribute(node) {
        if (node.name.type === "JSXIdentifier" && node.name.name === "dangerouslySetInnerHTML") {
          context.report({ node, messageId: "reactHtmlProp" });
        }
      },
      // Props built as objects, for createElement or a spread.
      Property(node) {
        if (node.parent.type === "ObjectExpression" && propertyKeyName(node) === "dangerouslySetInnerHTML") {
          context.report({ node, messageId: "reactHtmlProp" });
        }
      },
      AssignmentExpression(node) {
        const name = memberName(unwrap(node.left));
        if (name !== null && HTML_PROPERTIES.has(name)) {
          context.report({ node, messageId: "htmlAssignment", data: { name } });
        }
      },
      CallExpression(node) {
        const callee = unwrap(node.callee);
        const name = memberName(callee);
        if (name === "insertAdjacentHTML") {
          context.report({ node, messageId: "insertAdjacentHTML" });
        } else if (name !== null && DOCUMENT_WRITERS.has(name) && isDocument(unwrap(callee.object))) {
          context.report({ node, messageId: "documentWrite", data: { name } });
        }
      },
    };
  },
};

export default {
  meta: { name: "tarnwick" },
  rules: { "no-raw-html": noRawHtml },
};
