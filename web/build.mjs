// Builds the live view: bundles the script with esbuild from the npm
// packages installed under --modules, minifies the stylesheet, and writes the
// page's files both as they are (--out DIR, for a look) and as a C++ table
// (--cpp FILE) that tarvik-seedlink serves them from.
//
//   node build.mjs --modules DIR/node_modules --out DIR --cpp FILE
//
// Beside the page it writes DIR/third-party.txt: every npm package that
// went into the script, with its version, licence and licence text, for the
// package's documents (the script itself keeps the packages' licence
// comments at its end).

import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));

function args(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i += 2) {
    const k = argv[i];
    if (!k.startsWith("--") || i + 1 >= argv.length) throw new Error(`bad argument ${k}`);
    out[k.slice(2)] = argv[i + 1];
  }
  for (const k of ["modules", "out", "cpp"]) if (!out[k]) throw new Error(`--${k} is needed`);
  return out;
}

// seisplotjs offers one prebuilt bundle that registers all its elements;
// its TypeScript sources let esbuild take just the modules the page uses.
function seisplotjsSources(modules) {
  return {
    name: "seisplotjs-sources",
    setup(build) {
      build.onResolve({ filter: /^seisplotjs\/src\// }, (a) => ({
        path: path.join(modules, "seisplotjs", a.path.slice("seisplotjs/".length)),
      }));
    },
  };
}

// A C++ string literal of any bytes: printable ASCII as it is, the rest as
// three-digit octal escapes (which never swallow a following digit).
function literal(buf) {
  const lines = [];
  let line = "";
  for (const b of buf) {
    if (b >= 0x20 && b < 0x7f && b !== 0x22 && b !== 0x5c && b !== 0x3f) line += String.fromCharCode(b);
    else line += "\\" + b.toString(8).padStart(3, "0");
    if (line.length >= 100 || b === 0x0a) {
      lines.push(`"${line}"`);
      line = "";
    }
  }
  if (line.length > 0 || lines.length === 0) lines.push(`"${line}"`);
  return lines.join("\n    ");
}

function cpp(files) {
  let s = "// Made by web/build.mjs from the live view's sources at build time.\n";
  s += '#include "sl_web_assets.h"\n\n';
  s += "std::span<const sl_web_file_t> sl_web_assets()\n{\n";
  s += "    static constexpr sl_web_file_t FILES[] = {\n";
  for (const f of files) {
    s += `        {"${f.path}", "${f.type}",\n         std::string_view{\n    ${literal(f.body)},\n             ${f.body.length}}},\n`;
  }
  s += "    };\n    return FILES;\n}\n";
  return s;
}

// The package directory of a bundled input under node_modules: "name" or
// "@scope/name", nested node_modules taken into account.
function packageDir(modules, input) {
  const abs = path.resolve(input);
  const rel = path.relative(modules, abs).split(path.sep);
  if (rel[0] === ".." || path.isAbsolute(rel[0])) return null;
  let end = -1;
  for (let i = 0; i < rel.length; ) {
    const n = rel[i].startsWith("@") ? 2 : 1;
    end = i + n;
    if (rel[end] !== "node_modules") break;
    i = end + 1;
  }
  return end > 0 ? path.join(modules, ...rel.slice(0, end)) : null;
}

function notices(modules, metafile) {
  const dirs = new Set();
  for (const input of Object.keys(metafile.inputs)) {
    const dir = packageDir(modules, input);
    if (dir) dirs.add(dir);
  }
  const parts = [];
  for (const dir of [...dirs].sort()) {
    const meta = JSON.parse(fs.readFileSync(path.join(dir, "package.json"), "utf8"));
    const licence = typeof meta.license === "string" ? meta.license : "see below";
    const file = fs.readdirSync(dir).find((f) => /^(licen[cs]e|copying)(\.|$)/i.test(f));
    let text = file ? fs.readFileSync(path.join(dir, file), "utf8").trim() : "";
    if (!text) text = `The npm package carries no licence file; its package.json names ${licence}.`;
    parts.push(`${meta.name} ${meta.version} (${licence})\n\n${text}\n`);
  }
  const head = "The live view's script (/tarvik.js, built into tarvik-seedlink) bundles\n" +
    "these npm packages, each under its own licence:\n\n" +
    [...dirs].sort().map((d) => "  " + path.relative(modules, d)).join("\n") + "\n";
  return [head, ...parts].join("\n" + "-".repeat(72) + "\n\n");
}

async function main() {
  const a = args(process.argv.slice(2));
  const modules = path.resolve(a.modules);
  const esbuild = createRequire(path.join(modules, "noop.js"))("esbuild");
  const js = await esbuild.build({
    entryPoints: [path.join(here, "src", "main.js")],
    bundle: true,
    minify: true,
    format: "esm",
    target: ["es2020"],
    platform: "browser",
    nodePaths: [modules],
    plugins: [seisplotjsSources(modules)],
    legalComments: "eof",
    metafile: true,
    write: false,
    logLevel: "warning",
  });
  const css = await esbuild.build({
    entryPoints: [path.join(here, "tarvik.css")],
    bundle: true,
    minify: true,
    write: false,
    logLevel: "warning",
  });
  const files = [
    { path: "/", name: "index.html", type: "text/html; charset=utf-8",
      body: fs.readFileSync(path.join(here, "index.html")) },
    { path: "/tarvik.css", name: "tarvik.css", type: "text/css; charset=utf-8",
      body: Buffer.from(css.outputFiles[0].contents) },
    { path: "/tarvik.js", name: "tarvik.js", type: "text/javascript; charset=utf-8",
      body: Buffer.from(js.outputFiles[0].contents) },
  ];
  fs.mkdirSync(a.out, { recursive: true });
  for (const f of files) fs.writeFileSync(path.join(a.out, f.name), f.body);
  fs.writeFileSync(path.join(a.out, "third-party.txt"), notices(modules, js.metafile));
  fs.writeFileSync(a.cpp, cpp(files));
}

main().catch((e) => {
  console.error(`build.mjs: ${e.message}`);
  process.exit(1);
});
