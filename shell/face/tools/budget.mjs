// The panel's first load: the entry script of dist/index.html and every script it imports statically,
// each compressed with gzip at level 9 as a server would, summed against the budget. A chunk loaded
// with import() is not part of the first load and is not counted. Plain Node.js (18.19 and newer),
// no packages, so that it runs on any build machine the face builds on.
import { readFileSync, existsSync } from "node:fs";
import { dirname, join, relative, resolve, sep } from "node:path";
import { gzipSync } from "node:zlib";
import { fileURLToPath } from "node:url";

export const BUDGET_KIB = 150;

// The entry: the one module script of the page, named relative to the page.
export function entryOf(html) {
  const scripts = [...html.matchAll(/<script\b([^>]*)>/gi)].map((m) => m[1] ?? "");
  const modules = scripts.filter((a) => /\btype\s*=\s*["']?module["']?/i.test(a));
  if (modules.length !== 1) throw new Error(`budget: the page has ${modules.length} module scripts, not one`);
  const src = /\bsrc\s*=\s*["']([^"']+)["']/i.exec(modules[0] ?? "");
  if (!src || !src[1]) throw new Error("budget: the page's module script has no src");
  return src[1];
}

// The relative specifiers a chunk imports statically: `import ... from "./x.js"`, `import "./x.js"` and
// `export ... from "./x.js"`; `import("./x.js")` is a lazy chunk and is left out.
export function staticImports(code) {
  const found = [];
  const forms = [
    /(?:^|[^\w$.])import\s*(?:[\w$]+\s*,?\s*)?(?:\*\s*as\s+[\w$]+|\{[^}]*\})?\s*(?:from\s*)?["'](\.{1,2}\/[^"']+)["']/g,
    /(?:^|[^\w$.])export\s*(?:\*(?:\s*as\s+[\w$]+)?|\{[^}]*\})\s*from\s*["'](\.{1,2}\/[^"']+)["']/g,
  ];
  for (const re of forms) for (const m of code.matchAll(re)) if (m[1]) found.push(m[1]);
  return found;
}

// Every script of the first load, as paths under dist, with its compressed size.
export function firstLoad(dist) {
  const root = resolve(dist);
  const page = join(root, "index.html");
  if (!existsSync(page)) throw new Error(`budget: no ${page}; build the face first`);
  const seen = new Map();
  const queue = [resolve(root, entryOf(readFileSync(page, "utf8")))];
  while (queue.length > 0) {
    const file = queue.shift();
    if (file === undefined || seen.has(file)) continue;
    if (!file.startsWith(root + sep)) throw new Error(`budget: ${file} is outside ${root}`);
    if (!existsSync(file)) throw new Error(`budget: ${relative(root, file)} is imported but not in the build`);
    const bytes = readFileSync(file);
    seen.set(file, gzipSync(bytes, { level: 9 }).length);
    for (const spec of staticImports(bytes.toString("utf8"))) queue.push(resolve(dirname(file), spec));
  }
  const files = [...seen].map(([file, gzip]) => ({ file: relative(root, file), gzip }));
  return { files, total: files.reduce((n, f) => n + f.gzip, 0) };
}

function main(argv) {
  const dist = argv[2] ?? "dist";
  let load;
  try {
    load = firstLoad(dist);
  } catch (e) {
    console.error(e instanceof Error ? e.message : String(e));
    return 2;
  }
  const kib = load.total / 1024;
  for (const f of load.files) console.log(`  ${f.file}: ${(f.gzip / 1024).toFixed(1)} KiB gzip`);
  console.log(`first load: ${kib.toFixed(1)} KiB gzip (budget ${BUDGET_KIB} KiB)`);
  if (kib > BUDGET_KIB) {
    console.error(`budget: the first load is ${(kib - BUDGET_KIB).toFixed(1)} KiB over; move a view into its own chunk`);
    return 1;
  }
  return 0;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) process.exitCode = main(process.argv);
