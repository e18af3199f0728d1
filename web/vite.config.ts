/// <reference types="vitest/config" />
import { resolve } from "node:path";
import { defineConfig, type Plugin } from "vite";

// The main page signs in first thing: its identity client is fetched beside the entry script, not
// after it has run.
function preloadSignIn(): Plugin {
  return {
    name: "corvale-preload-sign-in",
    transformIndexHtml: {
      order: "post",
      handler(_html, ctx) {
        if (!ctx.bundle || ctx.path !== "/index.html") return;
        const chunk = Object.values(ctx.bundle).find((c) => c.type === "chunk" && c.name === "identityClient");
        if (!chunk) return;
        return [{ tag: "link", attrs: { rel: "modulepreload", crossorigin: true, href: `/${chunk.fileName}` }, injectTo: "head" }];
      },
    },
  };
}

// Two pages share one module layer: everything under src/bridge, src/commands, src/events, src/lib,
// src/identity, src/stores and src/components, plus the libraries, goes into one chunk named after
// the shared audio-level hook's file. The identity client is a chunk of its own, loaded only by
// the page that signs in (the main window): the overlay's two pages never evaluate it.
export default defineConfig({
  base: "/",
  plugins: [preloadSignIn()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    // The shared chunk carries the identity client; it is served from memory, not a network.
    chunkSizeWarningLimit: 2000,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      input: {
        main: resolve(import.meta.dirname, "index.html"),
        overlay: resolve(import.meta.dirname, "src/overlay/index.html"),
      },
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
        advancedChunks: {
          groups: [
            { name: "index", test: /src[\\/]lib[\\/]kvStore/, priority: 2 },
            {
              name: "identityClient",
              test: /node_modules[\\/](firebase|@firebase|idb)[\\/]|src[\\/]identity[\\/]firebaseClients/,
              priority: 3,
            },
            // Only what both pages import: the overlay's windows never load the main page's
            // libraries (Markdown, the sanitiser, the note cipher).
            {
              name: "useAudioLevel",
              test: /node_modules|src[\\/](bridge|commands|events|lib|identity|stores|components|styles)[\\/]|resources[\\/]|rolldown/,
              priority: 1,
              minShareCount: 2,
            },
          ],
        },
      },
    },
  },
  server: { fs: { allow: [".."] } },
  test: {
    environment: "node",
    // Node 20 has a WebSocket client only behind this flag; the document adapter test needs it.
    execArgv: ["--experimental-websocket"],
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    // The tests that start the build's fakes run beside the whole C++ suite on a loaded machine;
    // their waits are on conditions, so a generous limit only matters when something hangs.
    testTimeout: 60_000,
    hookTimeout: 60_000,
    // As many workers as ctest counts for this test: more only wait for each other's cores, and a
    // worker that cannot start within the runner's fixed minute fails the run.
    maxWorkers: 4,
  },
});
