// The WebGL renderer of one terminal, loaded on demand as its own chunk. The terminal always works
// on its default DOM renderer; WebGL is attached on top only when no wallpaper is shown, and a
// failure to load or attach it, or a lost WebGL context, leaves the DOM renderer in charge without
// touching the session.

export interface WebglAddonLike {
  onContextLoss(listener: () => void): { dispose(): void };
  clearTextureAtlas(): void;
  dispose(): void;
}

export interface AddonHost {
  loadAddon(addon: never): void;
  /** The terminal's element, where the renderer puts its canvas. */
  readonly element?: HTMLElement;
}

export type WebglModuleLoader = () => Promise<{ WebglAddon: new () => WebglAddonLike }>;

const loadWebglModule: WebglModuleLoader = () =>
  import("@xterm/addon-webgl") as unknown as Promise<{ WebglAddon: new () => WebglAddonLike }>;

function canvasesOf(element: HTMLElement | undefined): HTMLCanvasElement[] {
  return element ? [...element.querySelectorAll("canvas")] : [];
}

/**
 * Gives a dropped renderer's drawing buffers back at once. WebKit keeps a WebGL context, and
 * with a software renderer its buffers in the page's own memory, until the collector happens to
 * take the canvas.
 */
function loseContexts(canvases: HTMLCanvasElement[]): void {
  for (const canvas of canvases) {
    try {
      const context = canvas.getContext("webgl2") ?? canvas.getContext("webgl");
      context?.getExtension("WEBGL_lose_context")?.loseContext();
    } catch {
      // Nothing more to give back.
    }
  }
}

export class WebglRenderer {
  private addon: WebglAddonLike | null = null;
  /** The canvases the attached renderer added to the terminal. */
  private canvases: HTMLCanvasElement[] = [];
  private loading = false;
  /** Attaching threw once (no WebGL here); later requests do not try again. */
  private unavailable = false;
  private disposed = false;

  constructor(
    private readonly terminal: AddonHost,
    private readonly wanted: () => boolean,
    private readonly load: WebglModuleLoader = loadWebglModule,
  ) {}

  get attached(): boolean {
    return this.addon !== null;
  }

  /** Loads and attaches the renderer if it is wanted and missing. */
  ensure(): void {
    if (this.disposed || this.addon || this.loading || this.unavailable || !this.wanted()) return;
    this.loading = true;
    this.load().then(
      ({ WebglAddon }) => {
        this.loading = false;
        // The terminal may have gone, a wallpaper may have appeared, or another load may have won.
        if (this.disposed || this.addon || !this.wanted()) return;
        let addon: WebglAddonLike | null = null;
        const before = new Set(canvasesOf(this.terminal.element));
        try {
          addon = new WebglAddon();
          this.terminal.loadAddon(addon as never);
          this.canvases = canvasesOf(this.terminal.element).filter((canvas) => !before.has(canvas));
        } catch {
          this.unavailable = true;
          try {
            addon?.dispose();
          } catch {
            // Half-attached; the DOM renderer is still the one drawing.
          }
          return;
        }
        this.addon = addon;
        addon.onContextLoss(() => {
          if (this.addon === addon) this.detach();
        });
      },
      () => {
        this.loading = false;
      },
    );
  }

  /** Falls back to the DOM renderer. */
  detach(): void {
    const addon = this.addon;
    const canvases = this.canvases;
    this.addon = null;
    this.canvases = [];
    try {
      addon?.dispose();
    } catch {
      // The DOM renderer takes over either way.
    }
    // After the addon is gone, so that it hears nothing of the loss.
    loseContexts(canvases);
  }

  /** After an appearance change: redraw the glyphs with the new font and colours. */
  clearAtlas(): void {
    try {
      this.addon?.clearTextureAtlas();
    } catch {
      this.detach();
    }
  }

  dispose(): void {
    this.disposed = true;
    this.detach();
  }
}
