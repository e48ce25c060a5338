// Every page is its own entry; the output is embedded in the executable and served through
// the shell's own URI scheme, so asset paths stay relative and nothing is fetched from
// elsewhere.
import { defineConfig } from "vite";

export default defineConfig({
  base: "./",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        main: new URL("./index.html", import.meta.url).pathname,
        overlay: new URL("./src/overlay/index.html", import.meta.url).pathname,
        fixbox: new URL("./src/vocab/fixbox/index.html", import.meta.url).pathname,
        pill: new URL("./src/scribe/pill/index.html", import.meta.url).pathname,
        speakers: new URL("./src/scribe/speakers/index.html", import.meta.url).pathname,
        readbar: new URL("./src/read/bar/index.html", import.meta.url).pathname,
      },
    },
  },
});
