// Builds the live view: bundles the script with esbuild from the npm
// packages installed under --modules, minifies the stylesheet, and writes the
// page's files both as they are (--out DIR, for a look) and as a C++ table
// (--cpp FILE) that tarvik-seedlink serves them from.
//
//   node build.mjs --modules DIR/node_modules --out DIR --cpp FILE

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
  fs.writeFileSync(a.cpp, cpp(files));
}

main().catch((e) => {
  console.error(`build.mjs: ${e.message}`);
  process.exit(1);
});
