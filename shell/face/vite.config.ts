import { defineConfig } from "vitest/config";

// The face is served from the app's own scheme under whatever path the window loads, so every asset
// is named relative to index.html; WebKitGTK has module preload, so the polyfill is dead weight.
export default defineConfig({
  base: "./",
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: false,
    modulePreload: { polyfill: false },
    target: "es2022",
  },
  test: {
    environment: "jsdom",
    setupFiles: ["test/setup.ts"],
    include: ["src/**/*.test.ts", "src/**/*.test.tsx", "test/**/*.test.ts", "tools/**/*.test.mjs"],
  },
});
