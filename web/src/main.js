// The live view of a tarvik board: the six channels as scrolling traces,
// read from the board's own SeedLink server over WebSocket. Read-only: the
// page sends nothing but the requests for data.
//
// For the tests each trace carries what it has drawn in data attributes:
// its newest sample's time and value, and counts of the records received,
// drawn, refused (already drawn) and the samples drawn.

import { Stream } from "./store.js";
import { Link } from "./link.js";
import { drawAxis, drawTrace, extent, ticks } from "./draw.js";
import { ageText, healthStart } from "./health.js";

const MINUTES_MIN = 1;
const MINUTES_MAX = 60;
const MINUTES_DEFAULT = 5;
const CLOCK_LOCKED = 0x20; // miniSEED I/O and clock flags: the board's time is valid
const SCROLL_AHEAD_MAX_MS = 20000; // the view runs on between records at most this far
const STALE_MS = 30000; // data older than this by the board's time is shown in red
const PROBE_MS = 3000; // after a drop, how long the question "is anyone there?" may take

const $ = (id) => document.getElementById(id);
const streams = new Map(); // code -> Stream
const rows = new Map(); // code -> { el, canvas, value, range, rate }
let order = new Map(); // channel code -> its place in the server's list of streams
let minutes = MINUTES_DEFAULT;
let newest = null; // { t: board time of the newest sample, locked, arrival: performance.now() }
let state = "connecting";
let drawPending = false;
let lastEdge = null;
let drops = 0; // connection drops so far; a probe's answer is for the newest only

function minutesFromHash() {
  const m = /minutes=(\d+)/.exec(location.hash);
  const v = m ? Number(m[1]) : MINUTES_DEFAULT;
  return v >= MINUTES_MIN && v <= MINUTES_MAX ? v : MINUTES_DEFAULT;
}

function windowMs() {
  return minutes * 60000;
}

// Integers with thin spaces between groups of three digits, a true minus.
function count(v) {
  const s = String(Math.abs(v)).replace(/\B(?=(\d{3})+(?!\d))/g, "\u202f");
  return (v < 0 ? "\u2212" : "") + s;
}

function iso(ms) {
  return new Date(ms).toISOString();
}

// Board time as an engineer reads it: date, time, milliseconds.
function boardTime(ms) {
  return iso(ms).replace("T", " ").replace("Z", "");
}

function wallClock() {
  return new Date().toTimeString().slice(0, 8);
}

function row(stream, h) {
  let r = rows.get(stream.code);
  if (r) return r;
  const el = document.createElement("section");
  el.className = "trace";
  el.dataset.code = stream.code;
  const label = document.createElement("div");
  label.className = "label";
  const cha = document.createElement("div");
  cha.className = "cha";
  cha.textContent = h.chanCode;
  const code = document.createElement("div");
  code.className = "code";
  code.textContent = stream.code;
  const value = document.createElement("div");
  value.className = "value";
  const range = document.createElement("div");
  range.className = "range small";
  const rate = document.createElement("div");
  rate.className = "rate small";
  label.append(cha, code, value, range, rate);
  const canvas = document.createElement("canvas");
  canvas.setAttribute("role", "img");
  canvas.setAttribute("aria-label", `trace of ${stream.code}`);
  el.append(label, canvas);
  r = { el, canvas, value, range, rate };
  rows.set(stream.code, r);
  // Rows in the server's order of the streams (the board's channels),
  // others after them by their codes.
  const place = (c) => [order.get(c.split(".")[3]) ?? Infinity, c];
  const before = (a, b) => {
    const [pa, ca] = place(a);
    const [pb, cb] = place(b);
    return pa !== pb ? pa < pb : ca < cb;
  };
  const main = $("traces");
  const next = [...rows.keys()].filter((c) => before(stream.code, c)).sort((a, b) => (before(a, b) ? -1 : 1))[0];
  main.insertBefore(el, next ? rows.get(next).el : null);
  $("waiting").hidden = true;
  document.body.dataset.streams = String(rows.size);
  return r;
}

function showStream(s, r) {
  const t = s.newestTime();
  const v = s.newestValue();
  const d = r.el.dataset;
  d.newestMs = String(t);
  d.newestTime = iso(t);
  d.newestValue = String(v);
  d.locked = s.newest.locked ? "1" : "0";
  d.received = String(s.received);
  d.drawn = String(s.drawn);
  d.refused = String(s.refused);
  d.trimmed = String(s.trimmed);
  d.samples = String(s.samples);
  d.firstMs = String(s.firstTime);
  r.value.textContent = count(v);
}

function showNewest() {
  const v = $("validity");
  if (newest === null) return;
  $("board-time").textContent = boardTime(newest.t);
  $("board-time").dataset.ms = String(newest.t);
  v.dataset.locked = newest.locked ? "1" : "0";
  v.textContent = newest.locked ? "valid (clock locked)" : "NOT valid (clock not locked)";
  document.body.dataset.locked = v.dataset.locked;
}

function showAge() {
  const el = $("age");
  if (newest === null) {
    el.textContent = "\u2013";
    return;
  }
  // By the data's own board time against this computer's clock: a record
  // that arrives late is as old as its time says.
  const age = Date.now() - newest.t;
  el.textContent = ageText(age);
  el.classList.toggle("bad", age > STALE_MS);
  el.dataset.ageMs = String(age);
}

// What answers where the connection dropped: nothing, or a web server that
// did not take the SeedLink connection (with what it says).
async function probe() {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), PROBE_MS);
  try {
    const res = await fetch("/seedlink", { cache: "no-store", signal: ctl.signal });
    const text = (await res.text()).trim().split("\n")[0].slice(0, 200);
    return { answered: true, status: res.status, statusText: res.statusText, text };
  } catch {
    return { answered: false };
  } finally {
    clearTimeout(timer);
  }
}

function lostText(at, cause, wait) {
  return `Connection to the board lost at ${at} (this computer's clock): ${cause}; ` +
    `trying again in ${Math.round(wait / 1000)} s. Nothing is drawn twice when it returns.`;
}

function onPacket(p) {
  const rec = p.miniseed;
  const h = rec.header;
  const code = rec.codes();
  let data;
  try {
    data = rec.decompress();
  } catch (e) {
    $("status").textContent = `A record of ${code} could not be decoded: ${e.message}`;
    return;
  }
  let s = streams.get(code);
  if (!s) {
    s = new Stream(code);
    streams.set(code, s);
  }
  const r = row(s, h);
  if (streams.size === 1 && s.received === 0) {
    const name = `${h.netCode}.${h.staCode}`;
    $("station").textContent = name;
    document.title = `${name} \u2013 tarvik live view`;
  }
  const locked = (h.ioClockFlags & CLOCK_LOCKED) !== 0;
  s.add({ start: h.startTime.toMillis(), period: 1000 / h.sampleRate, data, locked });
  r.rate.textContent = `${h.sampleRate} samples/s`;
  if (s.newest !== null) {
    showStream(s, r);
    const t = s.newestTime();
    if (newest === null || t >= newest.t) {
      newest = { t, locked: s.newest.locked, arrival: performance.now() };
      showNewest();
      showAge();
    }
  }
  requestDraw();
}

function onState(name, detail) {
  state = name;
  document.body.dataset.state = name;
  document.body.dataset.connects = String(link.connects);
  const st = $("status");
  if (name === "connecting") {
    st.textContent = `Connecting to ${location.host}\u2026`;
  } else if (name === "live") {
    st.textContent = `Live from ${location.host}`;
  } else {
    const at = wallClock();
    const drop = ++drops;
    document.body.dataset.cause = "";
    st.textContent = lostText(at, "asking what answers there", detail.wait);
    probe().then((p) => {
      if (drop !== drops || state !== "lost") return;
      let cause;
      if (!p.answered) {
        cause = `no answer from ${location.host}`;
        document.body.dataset.cause = "no-answer";
      } else if (p.status === 426) {
        // The server is there and speaks SeedLink over WebSocket, but did
        // not take this connection.
        const why = detail.error ? `: ${detail.error}` : "";
        cause = `the server refused the SeedLink connection${why}`;
        document.body.dataset.cause = "refused";
      } else {
        const words = p.text ? `: ${p.text}` : "";
        cause = `the server refused the connection with HTTP ${p.status} ${p.statusText}${words}`;
        document.body.dataset.cause = "refused";
      }
      st.textContent = lostText(at, cause, detail.wait);
    });
  }
}

function onStreams(list) {
  order = new Map(list.map((s, i) => [s.code.split(".")[3], i]));
}

function onHello(lines) {
  const first = (lines && lines[0]) || "";
  const m = /\(([^)]*)\)/.exec(first);
  $("server").textContent = m ? m[1] : first;
}

// The time at the right edge: the newest sample, moved on with the clock
// of this computer while the next record is on its way.
function edge() {
  if (newest === null) return null;
  if (state !== "live") return newest.t;
  return newest.t + Math.min(performance.now() - newest.arrival, SCROLL_AHEAD_MAX_MS);
}

function draw() {
  drawPending = false;
  const t1 = edge();
  if (t1 === null) return;
  const t0 = t1 - windowMs();
  lastEdge = t1;
  const axis = $("axis");
  const list = ticks(t0, t1, axis.getBoundingClientRect().width);
  let invalid = false;
  for (const [code, r] of rows) {
    const s = streams.get(code);
    s.prune(t0 - 60000);
    const ext = extent(s, t0, t1);
    if (drawTrace(r.canvas, s, t0, t1, ext, list)) invalid = true;
    r.range.textContent = ext === null ? "" : `${count(ext.lo)} \u2026 ${count(ext.hi)} counts`;
    r.el.classList.toggle("clipped", ext !== null && ext.clipped);
  }
  drawAxis(axis, t0, t1, list);
  $("legend-invalid").hidden = !invalid;
  // What the traces show now, for the tests: the window's right edge and
  // its length.
  document.body.dataset.drawnTo = String(t1);
  document.body.dataset.windowMs = String(windowMs());
  showAge();
}

function requestDraw() {
  if (drawPending) return;
  drawPending = true;
  requestAnimationFrame(draw);
}

// Redraws whenever the view has moved by a pixel.
function tick() {
  const t1 = edge();
  const w = $("axis").getBoundingClientRect().width || 1000;
  if (t1 !== null && (lastEdge === null || t1 - lastEdge >= windowMs() / w)) requestDraw();
  showAge();
}

function setMinutes(m) {
  const old = minutes;
  minutes = m;
  $("minutes").value = String(m);
  if (location.hash !== `#minutes=${m}`) history.replaceState(null, "", `#minutes=${m}`);
  // A longer window than the data held: fetch it all again from the new
  // beginning, as one ordered transfer.
  if (m > old && newest !== null) {
    let oldest = null;
    for (const s of streams.values()) {
      const o = s.oldestTime();
      if (o !== null && (oldest === null || o < oldest)) oldest = o;
    }
    const begin = newest.t - windowMs();
    if (oldest === null || oldest > begin + 1000) {
      streams.clear();
      for (const r of rows.values()) r.el.remove();
      rows.clear();
      newest = null;
      $("waiting").hidden = false;
      link.restartFrom(begin);
    }
  }
  requestDraw();
}

minutes = minutesFromHash();
$("minutes").value = String(minutes);
const scheme = location.protocol === "https:" ? "wss:" : "ws:";
const link = new Link(`${scheme}//${location.host}/seedlink`,
  { packet: onPacket, state: onState, hello: onHello, streams: onStreams }, windowMs);
$("minutes").addEventListener("change", (e) => setMinutes(Number(e.target.value)));
window.addEventListener("hashchange", () => setMinutes(minutesFromHash()));
window.addEventListener("resize", requestDraw);
setInterval(tick, 250);
link.start();
healthStart();
