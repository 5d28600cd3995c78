// The page is built into exactly three files with fixed names (index.html, assets/index.js,
// assets/index.css) that the program embeds; images are inlined as data addresses. The output
// folder comes from the build (BRENNIX_WEB_OUT), never the source tree's dist/ when run by CMake.
import fs from 'node:fs';
import path from 'node:path';
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

const expected = ['assets/index.css', 'assets/index.js', 'index.html'];

function listFiles(dir, base = dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    return e.isDirectory() ? listFiles(p, base) : [path.relative(base, p).split(path.sep).join('/')];
  });
}

// Fails the build when the output holds anything but the three embedded files, so that nothing is
// left out of the executable unnoticed.
function exactlyThreeFiles(outDir) {
  return {
    name: 'brennix-exact-output',
    apply: 'build',
    closeBundle() {
      const found = listFiles(outDir).sort();
      if (JSON.stringify(found) !== JSON.stringify(expected)) {
        throw new Error(`the page build must give ${expected.join(', ')}; it gave ${found.join(', ')}`);
      }
    },
  };
}

const outDir = path.resolve(process.env.BRENNIX_WEB_OUT || 'dist');

export default defineConfig({
  plugins: [react(), exactlyThreeFiles(outDir)],
  base: '/',
  publicDir: false,
  build: {
    outDir,
    emptyOutDir: true,
    assetsInlineLimit: 1024 * 1024,
    cssCodeSplit: false,
    modulePreload: false,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index.js',
        chunkFileNames: 'assets/index.js',
        assetFileNames: 'assets/index[extname]',
        inlineDynamicImports: true,
      },
    },
  },
  test: {
    include: ['src/**/*.test.js'],
    environment: 'node',
  },
});
