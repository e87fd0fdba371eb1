// The interface's folders stand on floors: a module imports from its own folder and from folders on
// lower floors only. An import that runs up a floor, or sideways into another folder of the same
// floor, is a finding; so is an import from or into a folder that stands on no floor, so a new
// folder is placed before it is used. Folders are the first path segment under the source root;
// the root's own files (the entry script, the app shell) form the folder "".

import path from "node:path";

/** The folder of a module under `root`, or null when the module lies outside it. */
function folderOf(file, root, placed) {
  const relative = path.relative(root, file);
  if (relative === "" || relative.startsWith("..") || path.isAbsolute(relative)) return null;
  const segments = relative.split(path.sep);
  // "../bridge" names the bridge folder itself (its index); "./App" names a root file.
  if (segments.length > 1 || placed.has(segments[0])) return segments[0];
  return "";
}

const shown = (folder) => (folder === "" ? "the source root" : `${folder}/`);

export const floors = {
  meta: {
    type: "problem",
    docs: { description: "Keep imports between the interface's folders running down its floors" },
    schema: [
      {
        type: "object",
        properties: {
          root: { type: "string" },
          floors: { type: "array", items: { type: "array", items: { type: "string" } } },
        },
        required: ["root", "floors"],
        additionalProperties: false,
      },
    ],
    messages: {
      upward: "{{from}} (floor {{fromFloor}}) may not import from {{to}} (floor {{toFloor}}): imports run down the floors only.",
      sideways:
        "{{from}} may not import from {{to}}: both stand on floor {{fromFloor}}; move the shared piece down a floor.",
      unplaced: "{{folder}} stands on no floor: place it in the floor list of the lint configuration.",
    },
  },
  create(context) {
    const { root, floors: list } = context.options[0];
    const floorOf = new Map();
    list.forEach((folders, index) => folders.forEach((folder) => floorOf.set(folder, index + 1)));
    const from = folderOf(context.filename, root, floorOf);
    if (from === null) return {};

    function check(source) {
      if (!source || source.type !== "Literal" || typeof source.value !== "string" || !source.value.startsWith(".")) return;
      const to = folderOf(path.resolve(path.dirname(context.filename), source.value), root, floorOf);
      if (to === null || to === from) return;
      for (const folder of [from, to]) {
        if (!floorOf.has(folder)) {
          context.report({ node: source, messageId: "unplaced", data: { folder: shown(folder) } });
          return;
        }
      }
      const fromFloor = floorOf.get(from);
      const toFloor = floorOf.get(to);
      if (toFloor < fromFloor) return;
      const data = { from: shown(from), to: shown(to), fromFloor, toFloor };
      context.report({ node: source, messageId: toFloor === fromFloor ? "sideways" : "upward", data });
    }

    return {
      ImportDeclaration: (node) => check(node.source),
      ExportNamedDeclaration: (node) => check(node.source),
      ExportAllDeclaration: (node) => check(node.source),
      ImportExpression: (node) => check(node.source),
    };
  },
};
