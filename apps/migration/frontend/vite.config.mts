import { defineConfig } from "vite";

// The page runs under a content-security policy without 'unsafe-inline' for scripts, so the build
// must not inline anything executable: no module-preload polyfill (an inline script in the entry
// page) and no assets turned into data URLs by size (the Google mark stays a file).
export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2020",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    sourcemap: false,
  },
  // The address a debug build of the program loads the page from while developing.
  server: { host: "localhost", port: 1421, strictPort: true },
  test: {
    include: ["tests/unit/**/*.test.ts"],
    environment: "node",
  },
});
