import { afterEach, describe, expect, it } from "vitest";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { gzipSync } from "node:zlib";
import { entryOf, firstLoad, staticImports } from "./budget.mjs";

const made = [];
afterEach(() => {
  for (const d of made.splice(0)) rmSync(d, { recursive: true, force: true });
});

function dist(files) {
  const root = mkdtempSync(join(tmpdir(), "face-budget-"));
  made.push(root);
  mkdirSync(join(root, "assets"));
  for (const [name, text] of Object.entries(files)) writeFileSync(join(root, name), text);
  return root;
}

const page = (src) => `<!doctype html><head><script type="module" crossorigin src="${src}"></script></head>`;
const gz = (s) => gzipSync(Buffer.from(s), { level: 9 }).length;

describe("budget", () => {
  it("reads the import forms a bundle writes and leaves lazy chunks out", () => {
    expect(
      staticImports(
        `import{a as b}from"./v-1.js";import"./side.js";import x,{y}from"../up.js";export*from"./re.js";` +
          `export{z}from"./re2.js";const l=()=>import("./lazy.js");o.import("./no.js");import"preact";`,
      ),
    ).toEqual(["./v-1.js", "./side.js", "../up.js", "./re.js", "./re2.js"]);
  });

  it("sums the entry and its static imports once each, compressed", () => {
    const entry = `import{h}from"./vendor.js";import"./shared.js";const r=()=>import("./room.js");`;
    const vendor = `import"./shared.js";export const h=1;`.repeat(20);
    const shared = "export const s=2;";
    const root = dist({
      "index.html": page("./assets/entry.js"),
      "assets/entry.js": entry,
      "assets/vendor.js": vendor,
      "assets/shared.js": shared,
      "assets/room.js": "x".repeat(100000),
    });
    const load = firstLoad(root);
    expect(load.files.map((f) => f.file).sort()).toEqual(["assets/entry.js", "assets/shared.js", "assets/vendor.js"]);
    expect(load.total).toBe(gz(entry) + gz(vendor) + gz(shared));
  });

  it.each([
    ["no module script", "<html></html>", {}, /0 module scripts/],
    ["two module scripts", page("./a.js") + page("./b.js"), {}, /2 module scripts/],
    ["a missing import", page("./assets/e.js"), { "assets/e.js": `import"./gone.js";` }, /gone\.js is imported/],
    ["an import outside dist", page("./assets/e.js"), { "assets/e.js": `import"../../x.js";` }, /outside/],
  ])("refuses %s", (_name, html, files, err) => {
    const root = dist({ "index.html": html, ...files });
    expect(() => firstLoad(root)).toThrow(err);
  });

  it("finds the entry among classic scripts and attributes in any order", () => {
    expect(entryOf(`<script src="./x.js"></script><script crossorigin src='./assets/m.js' type=module></script>`)).toBe(
      "./assets/m.js",
    );
  });
});
