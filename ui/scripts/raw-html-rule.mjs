// Outside text (server output, file names, errors) must always reach the page as text. These
// patterns find the ways source code could hand a string to the HTML parser instead.

export const RAW_HTML_PATTERNS = [
  { name: "dangerouslySetInnerHTML", pattern: /\bdangerouslySetInnerHTML\b/ },
  // `el.innerHTML = …`, `el.outerHTML += …`, `el["innerHTML"] = …`, but not comparisons.
  { name: "innerHTML/outerHTML assignment", pattern: /(?:\.\s*|\[\s*["'`])(?:inner|outer)HTML(?:["'`]\s*\])?\s*(?:\+|\?\?|\|\||&&)?=(?!=)/ },
  { name: "insertAdjacentHTML", pattern: /\binsertAdjacentHTML\b/ },
];

/** Every offending line of one source text: [{ line, rule, text }]. */
export function findRawHtml(source) {
  const findings = [];
  source.split(/\r?\n/).forEach((text, index) => {
    for (const { name, pattern } of RAW_HTML_PATTERNS) {
      if (pattern.test(text)) findings.push({ line: index + 1, rule: name, text: text.trim() });
    }
  });
  return findings;
}
