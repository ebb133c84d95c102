// Checks the page's own source before a build: no import loop between its
// modules (type-only imports count: a loop of types is a loop of design), and
// no `any` type. Prints what it counted; exits 1 on a finding.
//   node web/tools/check_source.mjs
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const src = resolve(dirname(fileURLToPath(import.meta.url)), "..", "src");
const files = readdirSync(src).filter((f) => /\.(ts|tsx)$/.test(f));

// The source without its comments and string contents, so neither a word in
// a comment nor a text the page shows counts.
function code(text) {
  return text
    .replace(/\/\*[\s\S]*?\*\//g, "")
    .replace(/(^|[^:\\])\/\/.*$/gm, "$1")
    .replace(/"(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*'/g, '""')
    .replace(/`(?:[^`\\]|\\.)*`/g, "``");
}

const graph = new Map();
let anys = [];
for (const f of files) {
  const text = readFileSync(join(src, f), "utf8");
  const deps = [];
  for (const m of text.matchAll(/^\s*(?:import|export)\s[^;]*?from\s+["'](\.\/[^"']+)["']/gm)) {
    const base = m[1].slice(2);
    const hit = files.find((g) => g === base || g.replace(/\.(ts|tsx)$/, "") === base);
    if (hit) deps.push(hit);
  }
  graph.set(f, deps);
  code(text)
    .split("\n")
    .forEach((line, i) => {
      for (const _ of line.matchAll(/\bany\b/g)) anys.push(`${f}:${i + 1}: ${line.trim()}`);
    });
}

// Every cycle, each found once from its first module in name order.
const cycles = [];
const seen = new Set();
function walk(node, path) {
  for (const next of graph.get(node) ?? []) {
    const at = path.indexOf(next);
    if (at >= 0) {
      const loop = path.slice(at);
      const key = [...loop].sort().join(" ");
      if (!seen.has(key)) {
        seen.add(key);
        cycles.push([...loop, next].join(" → "));
      }
    } else walk(next, [...path, next]);
  }
}
for (const f of [...graph.keys()].sort()) walk(f, [f]);

console.log(`page source: ${files.length} modules, ${cycles.length} import loops, ${anys.length} uses of any`);
for (const c of cycles) console.log(`  import loop: ${c}`);
for (const a of anys) console.log(`  any: ${a}`);
process.exit(cycles.length || anys.length ? 1 : 0);
