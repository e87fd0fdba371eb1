// The size of one terminal cell, kept true to the font that is actually drawn.
//
// xterm.js measures its cell once when it opens and again only after its own size or font options
// change. A web font that finishes loading later (ours load on demand, with `font-display: swap`)
// changes the glyphs and so the cell height, but xterm keeps the fallback font's cell until the next
// resize happens to measure again; the rows it had fitted then no longer fit. xterm offers no public
// way to measure again nor an event when its cell changes, so this module reaches its two services
// (stable within the pinned 5.5 release) and does nothing where they are missing.

interface Disposable {
  dispose(): void;
}

interface CharSizeService {
  measure(): void;
}

interface RenderService {
  onDimensionsChange?(listener: () => void): Disposable;
  dimensions?: { css: { cell: { width: number; height: number } } };
}

interface TerminalInternals {
  _core?: { _charSizeService?: CharSizeService; _renderService?: RenderService };
}

const NOTHING: Disposable = { dispose() {} };

function internals(terminal: object) {
  return (terminal as TerminalInternals)._core;
}

/** Measures the cell again with the fonts as they are now. */
export function remeasureCell(terminal: object): void {
  try {
    internals(terminal)?._charSizeService?.measure();
  } catch {
    // A terminal that is being disposed keeps its last cell.
  }
}

/** The drawn cell in CSS pixels, or null before the terminal has measured one. */
export function cellSize(terminal: object): { width: number; height: number } | null {
  const cell = internals(terminal)?._renderService?.dimensions?.css.cell;
  return cell && cell.width > 0 && cell.height > 0 ? { width: cell.width, height: cell.height } : null;
}

/**
 * Calls `listener` whenever the drawn cell changes size (a font that loaded, a new line height, a
 * different device pixel ratio), so the pane can fit its rows again.
 */
export function onCellSizeChange(terminal: object, listener: () => void): Disposable {
  const render = internals(terminal)?._renderService;
  if (!render || typeof render.onDimensionsChange !== "function") return NOTHING;
  let last = cellSize(terminal);
  return render.onDimensionsChange(() => {
    const next = cellSize(terminal);
    if (next && (!last || next.width !== last.width || next.height !== last.height)) {
      last = next;
      listener();
    }
  });
}

/**
 * Calls `listener` each time the document's web fonts finish a round of loading. A face that a
 * terminal asked for, or that a fallback glyph pulled in, changes the cell only once it is here.
 */
export function onFontsLoaded(doc: Document, listener: () => void): Disposable {
  const fonts = doc.fonts as (FontFaceSet & EventTarget) | undefined;
  if (!fonts || typeof fonts.addEventListener !== "function") return NOTHING;
  let live = true;
  const handler = () => {
    if (live) listener();
  };
  fonts.addEventListener("loadingdone", handler);
  void fonts.ready?.then(handler, () => {});
  return {
    dispose() {
      live = false;
      fonts.removeEventListener("loadingdone", handler);
    },
  };
}
