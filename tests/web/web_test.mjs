// The live view in a real browser: headless Chromium, driven by
// playwright-core, opens the page of a tarvik-seedlink that follows a data
// tree as it grows, and the test reads what the page shows from its DOM.
//
//   node web_test.mjs SCENARIO --seedlink BIN --modules DIR --out DIR
//                     [--sim BIN] [--dump BIN]
//
// Scenarios:
//   live     the simulator records while the server follows; six traces,
//            their newest values against the files, and a restart of the
//            server that must not make the page draw any record twice
//   invalid  high files written here, whose board time turns not valid
//            and valid again: the page says so, for a board far in the past
//   http     the server answers / and the page's files, and nothing else
//   operator a recorder that stopped two minutes ago, seen on a phone, a
//            tablet and a laptop: everything fits, the health strip and
//            the data's age say how old the data is; then the server goes
//            away and something else answers on its port
//   history  the server started beside a stopped recorder's files: the
//            page draws the last minutes it shows from what the files hold
//            at once, on its first connection, with no new record coming
//   https    the same files through the server's TLS port: the page over
//            HTTPS, its stream over WSS, nothing over plain HTTP
//
// Exit status: 0 passed, 1 failed, 77 skipped (the reason on standard out).

import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { createRequire } from "node:module";

const SKIP = 77;
const WAIT_LIMIT_MS = 180000; // a bound against hanging, not a measure of speed
const VIEWPORT = { width: 1366, height: 768 }; // a common laptop screen
const CHROMIUM_FLAGS = [
  "--headless",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

function parseArgs(argv) {
  const o = { scenario: argv[0] };
  for (let i = 1; i + 1 < argv.length; i += 2) o[argv[i].replace(/^--/, "")] = argv[i + 1];
  return o;
}
const opt = parseArgs(process.argv.slice(2));

function skip(why) {
  console.log(`skipped: ${why}`);
  process.exit(SKIP);
}

function log(text) {
  console.log(`[${new Date().toISOString().slice(11, 23)}] ${text}`);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// An error that ends a wait at once.
class Fatal extends Error {}

// Polls until fn() gives something truthy, and returns it.
async function waitFor(what, fn, limitMs = WAIT_LIMIT_MS) {
  const end = Date.now() + limitMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      if (e instanceof Fatal) throw e;
      last = e;
    }
    if (Date.now() > end) throw new Error(`gave up waiting for ${what} (last: ${last})`);
    await sleep(200);
  }
}

function onPath(name) {
  for (const d of (process.env.PATH || "").split(":")) {
    const p = path.join(d || ".", name);
    try {
      fs.accessSync(p, fs.constants.X_OK);
      return p;
    } catch {
      // not here
    }
  }
  return null;
}

function freshDir(p) {
  fs.rmSync(p, { recursive: true, force: true });
  fs.mkdirSync(p, { recursive: true });
  return p;
}

// A child process whose output goes to a log file and is kept for reading.
function start(name, bin, args, env = process.env) {
  const logPath = path.join(opt.out, `${name}.log`);
  const logFd = fs.openSync(logPath, "a");
  const child = spawn(bin, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  const p = { child, name, text: "", exited: null };
  const take = (d) => {
    p.text += d.toString();
    fs.writeSync(logFd, d);
  };
  child.stdout.on("data", take);
  child.stderr.on("data", take);
  p.exit = new Promise((resolve) => {
    child.on("exit", (code, sig) => {
      p.exited = { code, sig };
      fs.closeSync(logFd);
      resolve(p.exited);
    });
  });
  return p;
}

async function stop(p) {
  if (p.exited === null) p.child.kill("SIGTERM");
  return p.exit;
}

// A port on the loopback that nothing listens on just now.
function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Starts tarvik-seedlink on the loopback, on a free port unless given one.
async function server(data, extra = [], port = 0) {
  if (port === 0) port = await freePort();
  const p = start("tarvik-seedlink", opt.seedlink, [
    "--config", "", // not the host's configuration file
    "--data", data,
    "--state", path.join(opt.out, "state"),
    "--listen", `127.0.0.1:${port}`,
    "--flush", "1",
    ...extra,
  ]);
  const m = await waitFor("the server to listen", () => {
    if (p.exited !== null) throw new Fatal(`tarvik-seedlink ended: ${JSON.stringify(p.exited)}`);
    return /on port (\d+)/.exec(p.text);
  });
  p.port = Number(m[1]);
  const t = /TLS port (\d+)/.exec(p.text);
  if (t) p.tlsPort = Number(t[1]);
  return p;
}

// --- the high files -------------------------------------------------------

const CHANNELS = 6;

// Every record of the files given, oldest first:
// { t: ms of the first sample, flags, freq, samples: [channel][index] }.
function highRecords(files) {
  const recs = [];
  for (const f of files) {
    const r = spawnSync(opt.dump, ["dump", "--csv", f], { encoding: "utf8", maxBuffer: 1 << 28 });
    assert.equal(r.status, 0, `tarvik-data dump ${f}: ${r.stderr}`);
    // time (ISO 8601 with milliseconds, msec included), msec, flags, freq,
    // then 50 sample cells for each channel
    for (const line of r.stdout.trim().split("\n").slice(1)) {
      const c = line.split(",");
      const freq = Number(c[3]);
      const samples = [];
      for (let ch = 0; ch < CHANNELS; ch++) {
        samples.push(c.slice(4 + ch * 50, 4 + ch * 50 + freq).map(Number));
      }
      recs.push({ t: Date.parse(c[0]), flags: Number(c[2]), freq, samples });
    }
  }
  return recs;
}

function highFiles(root) {
  const out = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.name.endsWith(".high")) out.push(p);
    }
  };
  walk(root);
  return out.sort();
}

// What a channel's trace must show: its newest sample, and how many samples
// lie between two times (both included).
function channelFacts(recs, ch) {
  const last = recs[recs.length - 1];
  const period = 1000 / last.freq;
  return {
    newestMs: last.t + (last.freq - 1) * period,
    newestValue: last.samples[ch][last.freq - 1],
    samplesBetween(a, b) {
      let n = 0;
      for (const r of recs) {
        for (let j = 0; j < r.freq; j++) {
          const t = r.t + (j * 1000) / r.freq;
          if (t >= a - 0.5 && t <= b + 0.5) n++;
        }
      }
      return n;
    },
  };
}

// One high record, byte by byte from the layout: year (2 bytes), month, day,
// hour, minute, second, msec (4 bytes), flags, freq (2 bytes), then freq
// 24-bit samples per channel, all little-endian.
function highRecord(ms, msec, flags, freq, sample) {
  const b = Buffer.alloc(14 + CHANNELS * freq * 3);
  const d = new Date(ms);
  b.writeUInt16LE(d.getUTCFullYear(), 0);
  b.writeUInt8(d.getUTCMonth() + 1, 2);
  b.writeUInt8(d.getUTCDate(), 3);
  b.writeUInt8(d.getUTCHours(), 4);
  b.writeUInt8(d.getUTCMinutes(), 5);
  b.writeUInt8(d.getUTCSeconds(), 6);
  b.writeUInt32LE(msec, 7);
  b.writeUInt8(flags, 11);
  b.writeUInt16LE(freq, 12);
  let o = 14;
  for (let ch = 0; ch < CHANNELS; ch++) {
    for (let j = 0; j < freq; j++) {
      b.writeUIntLE(sample(ch, j) & 0xffffff, o, 3);
      o += 3;
    }
  }
  return b;
}

function highPath(root, ms) {
  const d = new Date(ms);
  const p = (v) => String(v).padStart(2, "0");
  const y = d.getUTCFullYear();
  const m = p(d.getUTCMonth() + 1);
  return path.join(root, String(y), m, `${y}${m}${p(d.getUTCDate())}${p(d.getUTCHours())}.high`);
}

// --- the browser ----------------------------------------------------------

// tls: the page comes over HTTPS from a certificate made for the test,
// which this browser takes without an authority.
async function browser(tls = false) {
  const chromium = onPath("chromium");
  if (chromium === null) skip("chromium not found on PATH (Debian package chromium)");
  const require = createRequire(path.join(opt.modules, "noop.js"));
  const { chromium: driver } = require("playwright-core");
  const profile = freshDir(path.join(opt.out, "profile"));
  // Chromium's sandbox does not run as root; everywhere else it stays on.
  const ctx = await driver.launchPersistentContext(profile, {
    executablePath: chromium,
    headless: true,
    chromiumSandbox: process.getuid() !== 0,
    args: CHROMIUM_FLAGS,
    viewport: VIEWPORT,
    timezoneId: "UTC",
    ignoreHTTPSErrors: tls,
  });
  const page = ctx.pages()[0] || (await ctx.newPage());
  const seen = { urls: [], errors: [] };
  page.on("request", (r) => seen.urls.push(r.url()));
  page.on("websocket", (w) => seen.urls.push(w.url()));
  page.on("pageerror", (e) => seen.errors.push(e.message));
  page.on("console", (m) => {
    if (m.type() === "error") seen.errors.push(m.text());
  });
  return { ctx, page, seen };
}

// What the page shows: the body's state and every trace's data attributes.
function view(page) {
  return page.evaluate(() => ({
    body: { ...document.body.dataset },
    status: document.getElementById("status").textContent,
    minutes: document.getElementById("minutes").value,
    boardTime: document.getElementById("board-time").textContent,
    validity: document.getElementById("validity").textContent,
    locked: document.getElementById("validity").dataset.locked,
    traces: [...document.querySelectorAll("section.trace")].map((e) => ({
      ...e.dataset,
      label: e.querySelector(".cha").textContent,
      value: e.querySelector(".value").textContent,
      canvas: e.querySelector("canvas").getBoundingClientRect().width,
    })),
  }));
}

const num = (s) => Number(String(s).replace(/\u2212/g, "-").replace(/[\s\u202f]/g, ""));

// expected: the browser's own reports of connections that failed while the
// test had stopped the server, which are no fault of the page.
function onlyFromBoard(seen, port, expected = null, tls = false) {
  const ok = new Set(tls ? [`https://127.0.0.1:${port}`, `wss://127.0.0.1:${port}`]
                         : [`http://127.0.0.1:${port}`, `ws://127.0.0.1:${port}`]);
  for (const u of seen.urls) {
    if (u.startsWith("data:")) continue;
    assert.ok(ok.has(new URL(u).origin), `the page fetched ${u}, not from the board`);
  }
  const errors = expected === null ? seen.errors : seen.errors.filter((e) => !expected.test(e));
  assert.deepEqual(errors, [], "errors in the page");
}

// The view when all six traces end at the sample of time `last`; what they
// show instead, as the reason to wait on, when not.
function allAt(x, last) {
  const at = x.traces.map((t) => `${t.code} ${t.newestTime} (${t.received} records)`);
  if (x.traces.length === 6 && x.traces.every((t) => Number(t.newestMs) === last)) return x;
  throw new Error(`want ${new Date(last).toISOString()}, state ${x.body.state}: ${at.join(", ")}`);
}

// Waits until the traces have been drawn up to board time `t` (and with a
// window of `windowMs`, if given), then keeps a picture of the page.
async function screenshot(page, name, t, windowMs = null) {
  await waitFor(`the traces drawn up to ${new Date(t).toISOString()}`, async () => {
    const b = (await view(page)).body;
    return Number(b.drawnTo) >= t && (windowMs === null || Number(b.windowMs) === windowMs);
  });
  const file = path.join(opt.out, name);
  await page.screenshot({ path: file });
  log(`screenshot ${file}`);
}

// Every trace shows the newest sample of its channel in the files.
function checkNewest(v, recs, codes) {
  assert.equal(v.traces.length, codes.length, "one trace per channel");
  assert.deepEqual(v.traces.map((t) => t.code).sort(), codes.map((c) => `XX.TARV.00.${c}`).sort());
  for (const t of v.traces) {
    const ch = codes.indexOf(t.code.split(".")[3]);
    const f = channelFacts(recs, ch);
    assert.equal(Number(t.newestMs), f.newestMs, `${t.code}: time of the newest sample`);
    assert.equal(Number(t.newestValue), f.newestValue, `${t.code}: newest value`);
    assert.equal(num(t.value), f.newestValue, `${t.code}: newest value as shown`);
    assert.equal(t.label, t.code.split(".")[3], `${t.code}: label`);
    assert.ok(t.canvas > 600, `${t.code}: the trace has room (${t.canvas} px)`);
  }
}

// --- scenarios ------------------------------------------------------------

const LIVE_CODES = ["HHZ", "HHN", "HHE", "HN1", "HN2", "HN3"];
const LIVE_WAVES = ["sine:2000000:60", "sine:900000:13", "noise:300000:7", "ramp:1500", "const:-1234567", "sine:7000000:6"];

async function live() {
  if (!opt.sim) skip("the simulator is not built");
  if (!opt.dump) skip("tarvik-data is not built");
  if (process.getuid() !== 0) skip("the simulator runs the daemon in a mount namespace, which needs root");
  const data = freshDir(path.join(opt.out, "data"));
  fs.rmSync(path.join(opt.out, "state"), { force: true });
  const channels = ["--channels", LIVE_CODES.join(",")];
  let srv = await server(data, channels);
  const port = srv.port;
  log(`server on port ${port}`);
  // The daemon's own leak checking stops it at every exit; it is not ours.
  const simEnv = { ...process.env, ASAN_OPTIONS: "detect_leaks=0:abort_on_error=1" };
  const waves = LIVE_WAVES.flatMap((w, i) => ["--wave", `${i + 1}:${w}`]);
  const sim = start("tarvik-sim", opt.sim, [
    "--data", data, "--out", freshDir(path.join(opt.out, "sim")), "--rate", "5", ...waves,
  ], simEnv);
  const { ctx, page, seen } = await browser();
  try {
    await waitFor("the recorder's first records", () => highFiles(data).length > 0);
    await page.goto(`http://127.0.0.1:${port}/`);
    let v = await waitFor("six traces with data", async () => {
      const x = await view(page);
      return x.traces.length === 6 && x.traces.every((t) => Number(t.drawn) >= 3) ? x : null;
    });
    log(`six traces: ${v.traces.map((t) => `${t.code} ${t.drawn}`).join(", ")}`);

    // The server goes away and comes back with its state file.
    await stop(srv);
    v = await waitFor("the page to see the connection lost", async () => {
      const x = await view(page);
      return x.body.state === "lost" ? x : null;
    });
    assert.match(v.status, /lost/, "a plain line says the connection dropped");
    await page.screenshot({ path: path.join(opt.out, "web_live_lost.png") });
    const before = Object.fromEntries(v.traces.map((t) => [t.code, Number(t.received)]));
    const connects = Number(v.body.connects);
    srv = await server(data, channels, port);
    v = await waitFor("records after the restart", async () => {
      const x = await view(page);
      return x.body.state === "live" && Number(x.body.connects) > connects &&
        x.traces.every((t) => Number(t.received) > before[t.code] + 2) ? x : null;
    });
    log(`after the restart: ${v.traces.map((t) => `${t.code} ${t.received}`).join(", ")}`);

    // The recorder stops; everything it wrote must reach the page.
    const ex = await stop(sim);
    assert.equal(ex.code, 0, `tarvik-sim: ${JSON.stringify(ex)}`);
    const recs = highRecords(highFiles(data));
    const last = channelFacts(recs, 0).newestMs;
    v = await waitFor("the newest sample of every channel", async () => {
      const x = await view(page);
      return allAt(x, last);
    });
    await screenshot(page, "web_live_5min.png", last);

    checkNewest(v, recs, LIVE_CODES);
    assert.deepEqual(v.traces.map((t) => t.label), LIVE_CODES, "the traces in the order of the board's channels");
    assert.equal(v.minutes, "5", "the last 5 minutes by default");
    assert.equal(Number(v.body.windowMs), 5 * 60000);
    assert.equal(v.locked, "1", "the board's time is shown as valid");
    assert.match(v.validity, /^valid/);
    for (const t of v.traces) {
      assert.equal(t.locked, "1", `${t.code}: clock locked`);
      // Not one record came twice, across the restart: the page got each
      // once, and drew every sample between its first and its newest once.
      assert.equal(t.refused, "0", `${t.code}: records that were drawn already`);
      assert.equal(t.trimmed, "0", `${t.code}: records that overlapped drawn ones`);
      assert.equal(t.received, t.drawn, `${t.code}: records received and drawn`);
      const ch = LIVE_CODES.indexOf(t.code.split(".")[3]);
      const want = channelFacts(recs, ch).samplesBetween(Number(t.firstMs), Number(t.newestMs));
      assert.equal(Number(t.samples), want, `${t.code}: samples drawn from ${new Date(Number(t.firstMs)).toISOString()}`);
    }

    // A shorter window: the same records, drawn wider.
    await page.selectOption("#minutes", "1");
    await screenshot(page, "web_live.png", last, 60000);
    assert.match(page.url(), /#minutes=1$/, "the window is kept in the address");
    // While the server was away, the page asked what answered on its port.
    onlyFromBoard(seen, port, /^Failed to load resource: net::ERR_CONNECTION_REFUSED$/);
  } finally {
    await ctx.close();
    await stop(sim);
    await stop(srv);
  }
}

const INVALID_CODES = ["SH1", "SH2", "SHZ", "LH4", "LH5", "LH6"];

async function invalid() {
  if (!opt.dump) skip("tarvik-data is not built");
  const data = freshDir(path.join(opt.out, "data"));
  fs.rmSync(path.join(opt.out, "state"), { force: true });
  // A board far from this computer's clock: the page must go by the board's.
  const t0 = Date.UTC(2019, 2, 14, 9, 59, 0);
  const freq = 10; // divides 50: evenly spaced samples, served as they are
  const sample = (i) => (ch, j) => Math.round((ch + 1) * 400000 * Math.sin((2 * Math.PI * (i * freq + j)) / (freq * 20)));
  let i = 0;
  const file = highPath(data, t0);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const append = (n, flags) => {
    const parts = [];
    for (let k = 0; k < n; k++, i++) parts.push(highRecord(t0 + i * 1000, 5, flags, freq, sample(i)));
    fs.appendFileSync(file, Buffer.concat(parts));
  };
  const srv = await server(data, ["--channels", INVALID_CODES.join(",")]);
  append(30, 0x07);
  await waitFor("the server to hold records of six streams", async () => (await heldStreams(srv.port)).length === 6);
  const { ctx, page, seen } = await browser();
  try {
    // A recorder that has written nothing more since: the page shows what
    // the server holds, up to its newest record, at once and on one
    // connection (no waiting for a new record to learn the board's time).
    await page.goto(`http://127.0.0.1:${srv.port}/`);
    let recs = highRecords([file]);
    const held = await waitFor("the records held, with none coming", async () => allAt(await view(page), channelFacts(recs, 0).newestMs));
    assert.equal(held.body.connects, "1", "one connection for the records held");
    assert.deepEqual(held.traces.map((t) => t.label), INVALID_CODES, "the traces in the order of the board's channels");
    // Batches as the recorder writes them, ten records at a time; the last
    // twenty carry flags whose time is not valid.
    for (let b = 0; b < 3; b++) append(10, 0x07);
    append(10, 0x03);
    append(10, 0x03);
    recs = highRecords([file]);
    let v = await waitFor("the newest records, time not valid", async () => {
      const x = await view(page);
      const last = channelFacts(recs, 0).newestMs;
      return allAt(x, last);
    });
    await screenshot(page, "web_time_invalid.png", channelFacts(recs, 0).newestMs);
    checkNewest(v, recs, INVALID_CODES);
    assert.equal(v.locked, "0", "the board's time is shown as not valid");
    assert.match(v.validity, /NOT valid/);
    const newestMs = channelFacts(recs, 0).newestMs;
    assert.equal(v.boardTime, new Date(newestMs).toISOString().replace("T", " ").replace("Z", ""),
      "the board's time of the newest sample, to the millisecond");
    assert.ok(v.boardTime.startsWith("2019-03-14 10:00:19."), `the board's own time: ${v.boardTime}`);
    for (const t of v.traces) assert.equal(t.locked, "0", `${t.code}: clock not locked`);

    append(10, 0x07);
    recs = highRecords([file]);
    v = await waitFor("the time valid again", async () => {
      const x = await view(page);
      const last = channelFacts(recs, 0).newestMs;
      return allAt(x, last);
    });
    assert.equal(v.locked, "1", "the board's time is shown as valid again");
    assert.match(v.validity, /^valid/);

    // A longer window than the page holds: it fetches the hour again, in
    // one transfer, and draws each of its samples once.
    const connects = Number(v.body.connects);
    await page.selectOption("#minutes", "60");
    const last = channelFacts(recs, 0).newestMs;
    v = await waitFor("the hour fetched again", async () => {
      const x = await view(page);
      if (Number(x.body.connects) <= connects) throw new Error("no new transfer yet");
      return allAt(x, last);
    });
    for (const t of v.traces) {
      const ch = INVALID_CODES.indexOf(t.label);
      assert.equal(Number(t.firstMs), recs[0].t, `${t.code}: from the first record of the file`);
      assert.equal(Number(t.samples), channelFacts(recs, ch).samplesBetween(recs[0].t, last), `${t.code}: every sample once`);
      assert.equal(t.refused, "0", `${t.code}: records that were drawn already`);
    }
    onlyFromBoard(seen, srv.port);
  } finally {
    await ctx.close();
    await stop(srv);
  }
}

// The board's data streams the server holds records of, by INFO STREAMS
// over plain SeedLink: their channel codes (the state of health streams,
// LOG and LCQ, left out).
function heldStreams(port) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, "127.0.0.1");
    let got = Buffer.alloc(0);
    let xml = "";
    s.on("connect", () => s.write("INFO STREAMS\r\n"));
    s.on("data", (d) => {
      got = Buffer.concat([got, d]);
      // Packets of "SLINFO *" (more follow) or "SLINFO  " and a 512-byte
      // record holding a piece of the XML (sample count at 30, data at 44).
      while (got.length >= 520) {
        const rec = got.subarray(8, 520);
        xml += rec.subarray(rec.readUInt16BE(44), rec.readUInt16BE(44) + rec.readUInt16BE(30)).toString("latin1");
        const last = got[7] !== 0x2a;
        got = got.subarray(520);
        if (last) {
          s.destroy();
          resolve([...xml.matchAll(/<stream [^>]*seedname="(\w+)"/g)].map((m) => m[1])
            .filter((c) => c !== "LOG" && c !== "LCQ"));
          return;
        }
      }
    });
    s.on("error", reject);
    s.setTimeout(30000, () => {
      s.destroy();
      reject(new Error("no answer to INFO STREAMS"));
    });
  });
}

// One raw HTTP exchange: the request as given, the whole answer back (or
// only its head, for an upgrade that keeps the connection open).
function exchange(port, request, headOnly = false) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, "127.0.0.1");
    let got = Buffer.alloc(0);
    s.on("connect", () => s.write(request));
    s.on("data", (d) => {
      got = Buffer.concat([got, d]);
      if (headOnly && got.includes("\r\n\r\n")) {
        s.destroy();
        resolve(got.toString("latin1"));
      }
    });
    s.on("end", () => resolve(got.toString("latin1")));
    s.on("error", (e) => (e.code === "ECONNRESET" ? resolve(got.toString("latin1")) : reject(e)));
    s.setTimeout(30000, () => {
      s.destroy();
      reject(new Error(`no answer to ${JSON.stringify(request.split("\r\n")[0])}`));
    });
  });
}

const get = (target, method = "GET", extra = "") =>
  `${method} ${target} HTTP/1.1\r\nHost: board\r\n${extra}\r\n`;

function status(answer) {
  const m = /^HTTP\/1\.1 (\d{3})/.exec(answer);
  return m ? Number(m[1]) : null;
}

function body(answer) {
  return answer.slice(answer.indexOf("\r\n\r\n") + 4);
}

const WS_UPGRADE = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n" +
  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: SeedLink3.1\r\n";

async function http() {
  const data = freshDir(path.join(opt.out, "data"));
  fs.rmSync(path.join(opt.out, "state"), { force: true });
  let srv = await server(data);
  try {
    // The page and the files it names, each at its one path.
    const page = await exchange(srv.port, get("/"));
    assert.equal(status(page), 200, "GET /");
    assert.match(page, /\r\nContent-Type: text\/html; charset=utf-8\r\n/);
    const assets = [...body(page).matchAll(/(?:href|src)="(\/[^"]*)"/g)].map((m) => m[1]);
    assert.deepEqual(assets.sort(), ["/tarvik.css", "/tarvik.js"], "the page's own files");
    for (const a of assets) {
      const r = await exchange(srv.port, get(a));
      assert.equal(status(r), 200, `GET ${a}`);
      assert.ok(body(r).length > 100, `${a} has a body`);
    }
    const head = await exchange(srv.port, get("/", "HEAD"));
    assert.equal(status(head), 200, "HEAD /");
    assert.equal(body(head), "", "HEAD sends no body");
    assert.match(head, new RegExp(`\\r\\nContent-Length: ${Buffer.byteLength(body(page), "latin1")}\\r\\n`));

    // Nothing else: no other path, no file of the server's machine, no
    // listing. Each case is sent as it is, byte for byte.
    const refused = [
      "/x", "/index.html", "/../etc/passwd", "/%2e%2e/etc/passwd", "/..%2fetc%2fpasswd",
      "//etc/passwd", "/etc/passwd", "/./", "//", "/tarvik.js/", "/tarvik.js/../tarvik.css",
      "/TARVIK.JS", "/tarvik.js%00", "/dist/", "/web/", "/pkg/node_modules/", "/seedlink/",
      "http://board/etc/passwd", "*",
    ];
    for (const target of refused) {
      const r = await exchange(srv.port, get(target));
      assert.equal(status(r), 404, `GET ${target}: ${r.split("\r\n")[0]}`);
      assert.equal(body(r), "not found\n", `GET ${target}: a short plain answer`);
      assert.ok(!/root:/.test(r), `GET ${target} shows no system file`);
    }
    for (const m of ["POST", "PUT", "DELETE", "OPTIONS"]) {
      const r = await exchange(srv.port, get("/", m, "Content-Length: 0\r\n"));
      assert.equal(status(r), 405, `${m} / is refused: ${r.split("\r\n")[0]}`);
      assert.ok(!r.includes("<html"), `${m} / sends no page`);
    }
    await stop(srv);

    // --no-web: the page is gone, the protocol is still there.
    srv = await server(data, ["--no-web"]);
    for (const a of ["/", "/tarvik.js", "/tarvik.css"]) {
      const r = await exchange(srv.port, get(a));
      assert.equal(status(r), 404, `--no-web: GET ${a}`);
      assert.equal(body(r), "not found\n");
    }
    const up = await exchange(srv.port, get("/seedlink", "GET", WS_UPGRADE), true);
    assert.equal(status(up), 101, "--no-web: the WebSocket path still upgrades");
    await stop(srv);

    // --allow: an address outside every allowed range gets no page.
    srv = await server(data, ["--allow", "192.0.2.0/24"]);
    const no = await exchange(srv.port, get("/"));
    assert.equal(no, "", "a client outside --allow gets nothing");
    await waitFor("the refusal in the log", () => /refused/.test(srv.text));
    await stop(srv);
    srv = await server(data, ["--allow", "127.0.0.0/8"]);
    assert.equal(status(await exchange(srv.port, get("/"))), 200, "a client inside --allow gets the page");
  } finally {
    await stop(srv);
  }
}

const OPERATOR_CODES = ["HHZ", "HHN", "HHE", "HN1", "HN2", "HN3"];
const SIZES = [
  { width: 390, height: 844 }, // a phone
  { width: 768, height: 1024 }, // a tablet
  { width: 1400, height: 900 }, // a laptop
];

// Where the page's key facts lie, and how wide the page and its traces are.
function layout(page) {
  return page.evaluate(() => {
    const box = (el) => {
      const r = el.getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width };
    };
    const facts = {};
    for (const id of ["board-time", "validity", "age", "minutes", "h-state", "h-age", "h-card", "h-live"]) {
      facts[id] = box(document.getElementById(id));
    }
    return {
      innerWidth: window.innerWidth,
      innerHeight: window.innerHeight,
      scrollWidth: document.documentElement.scrollWidth,
      facts,
      canvases: [...document.querySelectorAll("section.trace canvas")].map((c) => box(c).width),
      age: document.getElementById("age").textContent,
      ageBad: document.getElementById("age").classList.contains("bad"),
      ageMs: Number(document.getElementById("age").dataset.ageMs),
      health: { ...document.getElementById("health").dataset },
      healthHidden: document.getElementById("health").hidden,
      hState: document.getElementById("h-state").textContent,
      hStateBad: document.getElementById("h-state").classList.contains("bad"),
      hAge: document.getElementById("h-age").textContent,
      hAgeBad: document.getElementById("h-age").classList.contains("bad"),
      hLive: document.getElementById("h-live").textContent,
    };
  });
}

async function operator() {
  if (!opt.dump) skip("tarvik-data is not built");
  const data = freshDir(path.join(opt.out, "data"));
  fs.rmSync(path.join(opt.out, "state"), { force: true });
  // The recorder stopped two minutes ago: its last minute of records, and
  // its status file as it left it then.
  const stopped = Math.floor(Date.now() / 1000) * 1000 - 120000;
  const t0 = stopped - 60000;
  const freq = 50;
  const sample = (i) => (ch, j) => Math.round((ch + 1) * 300000 * Math.sin((2 * Math.PI * (i * freq + j)) / (freq * 15)));
  const statusFile = path.join(opt.out, "status");
  const stamp = new Date(stopped - 1000).toISOString().slice(0, 19).replace("T", " ");
  fs.writeFileSync(statusFile, `status=RECORDING ${stamp}, 3600 written, 0 lost\nstate=RECORDING\n` +
    "state_code=4\nwritten_sec=3600\nwritten_high=3600\nlost_sec=0\nlost_high=0\nframes=3601\n" +
    `newest=${stamp}\nnewest_valid=1\nmismatches=0\nstarted=0\nversion=test\n`);
  fs.utimesSync(statusFile, new Date(stopped), new Date(stopped));
  const srv = await server(data, ["--channels", OPERATOR_CODES.join(","), "--status-file", statusFile]);
  const port = srv.port;
  const parts = [];
  for (let i = 0; i < 60; i++) parts.push(highRecord(t0 + i * 1000, 5, 0x07, freq, sample(i)));
  // Files by the hour of their records.
  for (let i = 0; i < 60; i++) {
    const f = highPath(data, t0 + i * 1000);
    fs.mkdirSync(path.dirname(f), { recursive: true });
    fs.appendFileSync(f, parts[i]);
  }
  await waitFor("the server to hold records of six streams", async () => (await heldStreams(port)).length === 6);
  const recs = highRecords(highFiles(data));
  const last = channelFacts(recs, 0).newestMs;
  const { ctx, page, seen } = await browser();
  let other = null;
  try {
    for (const size of SIZES) {
      const name = `${size.width}x${size.height}`;
      await page.setViewportSize(size);
      await page.goto(`http://127.0.0.1:${port}/`);
      await waitFor(`${name}: six traces up to the newest record`, async () => allAt(await view(page), last));
      const l = await waitFor(`${name}: the health strip`, async () => {
        const x = await layout(page);
        return !x.healthHidden && x.health.state === "RECORDING" ? x : null;
      });
      await screenshot(page, `web_operator_${name}.png`, last);
      assert.ok(l.scrollWidth <= l.innerWidth, `${name}: no sideways scroll (${l.scrollWidth} > ${l.innerWidth})`);
      for (const [id, b] of Object.entries(l.facts)) {
        assert.ok(b.width > 0 && b.left >= 0 && b.right <= l.innerWidth && b.top >= 0 && b.bottom <= l.innerHeight,
          `${name}: #${id} inside the window: ${JSON.stringify(b)}`);
      }
      assert.equal(l.canvases.length, 6, `${name}: six traces`);
      if (size.width < 700) {
        for (const w of l.canvases) assert.ok(w >= 0.8 * l.innerWidth, `${name}: a trace ${w} px of ${l.innerWidth}`);
      }
      // The data is as old as its board time says, two minutes, in red.
      assert.ok(l.ageMs >= 120000 && l.ageMs < 180000, `${name}: age ${l.ageMs} ms`);
      assert.match(l.age, /^(1[2-7]\d s|2 min) ago$/, `${name}: the data's age as shown`);
      assert.ok(l.ageBad, `${name}: the age in red`);
      assert.match(l.hState, /^RECORDING \(status 2 min ago\)$/, `${name}: an old status file`);
      assert.ok(l.hStateBad, `${name}: an old status file in red`);
      assert.match(l.hAge, /^(1[2-7]\d s|2 min) ago, status file 2 min ago$/, `${name}: the recorder's newest data`);
      assert.ok(l.hAgeBad, `${name}: the recorder's old data in red`);
      // Records two minutes old when the server sent them.
      const live = /^(\d+\.\d) s$/.exec(l.hLive);
      assert.ok(live && +live[1] >= 120 && +live[1] < 300, `${name}: the live delay as shown: ${l.hLive}`);
    }

    onlyFromBoard(seen, port);
    // From here on the browser reports the failed connections as errors.
    seen.errors.length = 0;

    // Nothing listens any more.
    await stop(srv);
    let v = await waitFor("the page to find nothing there", async () => {
      const x = await view(page);
      return x.body.state === "lost" && x.body.cause === "no-answer" ? x : null;
    });
    assert.match(v.status, new RegExp(`lost at .*: no answer from 127\\.0\\.0\\.1:${port}; trying again`));
    await page.screenshot({ path: path.join(opt.out, "web_operator_no_answer.png") });

    // Something else answers on the port, and refuses.
    other = net.createServer((s) => {
      s.on("data", () => {
        s.end("HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 24\r\n" +
          "Connection: close\r\n\r\nbusy: too many clients\r\n");
      });
      s.on("error", () => {});
    });
    await new Promise((resolve) => other.listen(port, "127.0.0.1", resolve));
    v = await waitFor("the page to be refused", async () => {
      const x = await view(page);
      return x.body.state === "lost" && x.body.cause === "refused" ? x : null;
    });
    assert.match(v.status, /: the server refused the connection with HTTP 503 Service Unavailable: busy: too many clients; trying again/);
    await page.screenshot({ path: path.join(opt.out, "web_operator_refused.png") });
    for (const e of seen.errors) {
      assert.match(e, /ERR_CONNECTION_REFUSED|WebSocket connection .* failed|status of 503/, "only the failed connections");
    }
  } finally {
    if (other !== null) other.close();
    await ctx.close();
    await stop(srv);
  }
}

const HISTORY_CODES = ["EHZ", "EHN", "EHE", "EH1", "EH2", "EH3"];

async function history() {
  if (!opt.dump) skip("tarvik-data is not built");
  const data = freshDir(path.join(opt.out, "data"));
  fs.rmSync(path.join(opt.out, "state"), { force: true });
  fs.rmSync(path.join(opt.out, "state.index"), { force: true });
  // Eight minutes of records that ended two minutes ago, in the files
  // before the server first starts: nothing of them was ever live.
  const stopped = Math.floor(Date.now() / 1000) * 1000 - 120000;
  const t0 = stopped - 8 * 60000;
  const freq = 10;
  const sample = (i) => (ch, j) => Math.round((ch + 1) * 200000 * Math.sin((2 * Math.PI * (i * freq + j)) / (freq * 40)));
  for (let i = 0; i < 8 * 60; i++) {
    const f = highPath(data, t0 + i * 1000);
    fs.mkdirSync(path.dirname(f), { recursive: true });
    fs.appendFileSync(f, highRecord(t0 + i * 1000, 5, 0x07, freq, sample(i)));
  }
  const srv = await server(data, ["--channels", HISTORY_CODES.join(",")]);
  const recs = highRecords(highFiles(data));
  const last = channelFacts(recs, 0).newestMs;
  const { ctx, page, seen } = await browser();
  try {
    const minutes = 5;
    await page.goto(`http://127.0.0.1:${srv.port}/#minutes=${minutes}`);
    const v = await waitFor("the last minutes drawn from the files", async () => allAt(await view(page), last));
    await screenshot(page, "web_history.png", last, minutes * 60000);
    assert.equal(v.body.connects, "1", "the history on the first connection, no new record waited for");
    assert.deepEqual(v.traces.map((t) => t.label), HISTORY_CODES, "the traces in the order of the board's channels");
    const begin = last - minutes * 60000;
    for (const t of v.traces) {
      // Whole records from the one that holds the window's begin.
      assert.ok(Number(t.firstMs) <= begin + 1000, `${t.code}: drawn from ${new Date(Number(t.firstMs)).toISOString()}`);
      assert.ok(Number(t.firstMs) > t0 + 60000, `${t.code}: not the older minutes the window does not show`);
      assert.equal(t.refused, "0", `${t.code}: records that were drawn already`);
      assert.ok(Number(t.samples) >= minutes * 60 * freq, `${t.code}: ${t.samples} samples`);
    }
    onlyFromBoard(seen, srv.port);
  } finally {
    await ctx.close();
    await stop(srv);
  }
}

// Minutes of records that ended a minute ago below data, and the time of
// their last sample.
function minutesWrite(data, minutes, freq) {
  const stopped = Math.floor(Date.now() / 1000) * 1000 - 60000;
  const t0 = stopped - minutes * 60000;
  const sample = (i) => (ch, j) => Math.round((ch + 1) * 100000 * Math.cos((2 * Math.PI * (i * freq + j)) / (freq * 30)));
  for (let i = 0; i < minutes * 60; i++) {
    const f = highPath(data, t0 + i * 1000);
    fs.mkdirSync(path.dirname(f), { recursive: true });
    fs.appendFileSync(f, highRecord(t0 + i * 1000, 5, 0x07, freq, sample(i)));
  }
  return channelFacts(highRecords(highFiles(data)), 0).newestMs;
}

async function https() {
  const data = freshDir(path.join(opt.out, "data"));
  fs.rmSync(path.join(opt.out, "state"), { force: true });
  fs.rmSync(path.join(opt.out, "state.index"), { force: true });
  const last = minutesWrite(data, 3, 10);
  const cert = path.join(opt.out, "cert.pem"), key = path.join(opt.out, "key.pem");
  const made = spawnSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
    "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1",
    "-keyout", key, "-out", cert], { encoding: "utf8" });
  if (made.error) skip("openssl not found (Debian package openssl)");
  assert.equal(made.status, 0, made.stderr);
  const srv = await server(data, ["--tls-listen", "127.0.0.1:0", "--cert", cert, "--key", key]);
  assert.ok(srv.tlsPort, "the server names its TLS port");
  const { ctx, page, seen } = await browser(true);
  try {
    await page.goto(`https://127.0.0.1:${srv.tlsPort}/#minutes=2`);
    const v = await waitFor("the traces over WSS", async () => allAt(await view(page), last));
    await screenshot(page, "web_https.png", last, 2 * 60000);
    assert.equal(v.body.connects, "1", "one connection");
    assert.ok(seen.urls.includes(`wss://127.0.0.1:${srv.tlsPort}/seedlink`), `the stream over WSS: ${seen.urls.join(" ")}`);
    onlyFromBoard(seen, srv.tlsPort, null, true);
  } finally {
    await ctx.close();
    await stop(srv);
  }
  assert.match(srv.text, /connected over TLS/, "the server saw TLS connections");
}

const SCENARIOS = { live, invalid, http, operator, history, https };

async function main() {
  const run = SCENARIOS[opt.scenario];
  if (!run) {
    console.error(`unknown scenario ${opt.scenario}`);
    process.exit(2);
  }
  if (!opt.modules || !fs.existsSync(path.join(opt.modules, "playwright-core"))) {
    skip("the live view was not built (no Node or npm at build time)");
  }
  freshDir(opt.out);
  try {
    await run();
  } catch (e) {
    console.log(`FAILED: ${e.stack || e}`);
    console.log(`logs and screenshots: ${opt.out}`);
    process.exit(1);
  }
  console.log(`passed; logs and screenshots in ${opt.out}`);
  process.exit(0);
}

main();
