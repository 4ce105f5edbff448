// Build and unit-test configuration of the front end. The build yields
// index.html, its script, the scripts of the pages it loads when first shown
// (the flow editor and the studio, with what only they use) and one style
// sheet (no inlined assets), which the back-end build compresses into the
// executable.
import { defineConfig } from "vitest/config";

export default defineConfig({
  base: "./",  // the server puts the page under a per-launch path prefix
  esbuild: { jsx: "automatic" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        chunkFileNames: "assets/chunk-[name]-[hash].js",
        assetFileNames: "assets/index-[hash][extname]",
      },
      // Libraries mark their modules "use client" for server rendering, which
      // a plain browser bundle has no use for.
      onwarn(warning, warn) {
        if (warning.code !== "MODULE_LEVEL_DIRECTIVE") warn(warning);
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/testing/setup.ts"],
    // The files share their workers' modules (each still gets a new jsdom
    // page): loading jsdom and the module graph again for every file was four
    // fifths of the suite's time. The set-up file resets what a test may leave
    // behind (pages still mounted, the bridge, the kept settings' pending writes).
    isolate: false,
    // A page test waits on conditions, not on the clock; the bound only stops
    // a hung test, and a loaded two-core machine can be slow to render.
    testTimeout: 30_000,
  },
});
