// `npm run lint`: fails when any source under src/ renders a string as HTML.
import { readdirSync, readFileSync } from "node:fs";
import { dirname, extname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { findRawHtml } from "./raw-html-rule.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const sourceDir = join(root, "src");
const SOURCE_EXTENSIONS = new Set([".ts", ".tsx", ".js", ".jsx", ".mjs", ".cjs", ".mts", ".cts"]);

function* sourceFiles(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) yield* sourceFiles(path);
    else if (entry.isFile() && SOURCE_EXTENSIONS.has(extname(entry.name))) yield path;
  }
}

let checked = 0;
let failures = 0;
for (const file of sourceFiles(sourceDir)) {
  checked += 1;
  for (const finding of findRawHtml(readFileSync(file, "utf8"))) {
    failures += 1;
    console.error(`${relative(root, file)}:${finding.line}: ${finding.rule} is not allowed: ${finding.text}`);
  }
}

if (failures > 0) {
  console.error(`lint: ${failures} raw HTML use(s) found; render outside text as text.`);
  process.exit(1);
}
console.log(`lint: ${checked} source files, no raw HTML`);
