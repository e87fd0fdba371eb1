import { availableParallelism } from "node:os";
import tailwindcss from "@tailwindcss/vite";
import { defineConfig } from "vitest/config";

// The page is served from the app's own custom scheme under a strict content security policy:
// scripts only from our origin (no inline code), fonts only from our origin. So every asset is
// emitted as a file under /assets and nothing is inlined as a data: URL.
export default defineConfig({
  base: "/",
  plugins: [tailwindcss()],
  oxc: {
    jsx: { runtime: "automatic" },
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    assetsInlineLimit: 0,
    sourcemap: false,
  },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.{ts,tsx}", "eslint/**/*.test.mjs"],
    restoreMocks: true,
    // One worker per core the run may use. Vitest's own default leaves one core to its main process,
    // which on a 2-core machine means a single worker: the suite took 221 s there against 160 s with
    // two, for the same CPU time.
    maxWorkers: availableParallelism(),
  },
});
