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
}

export type WebglModuleLoader = () => Promise<{ WebglAddon: new () => WebglAddonLike }>;

const loadWebglModule: WebglModuleLoader = () =>
  import("@xterm/addon-webgl") as unknown as Promise<{ WebglAddon: new () => WebglAddonLike }>;

export class WebglRenderer {
  private addon: WebglAddonLike | null = null;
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
        try {
          addon = new WebglAddon();
          this.terminal.loadAddon(addon as never);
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
    this.addon = null;
    try {
      addon?.dispose();
    } catch {
      // The DOM renderer takes over either way.
    }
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
