// The connection to the board's SeedLink server over WebSocket, which comes
// back by itself after a drop and goes on right after the last record
// received, by its sequence number.

import { SeedlinkConnection } from "seisplotjs/src/seedlink.ts";
import { parseSingleDataRecordHeader } from "seisplotjs/src/miniseed.ts";

const RETRY_FIRST_MS = 1000; // wait before the first new attempt after a drop
const RETRY_MAX_MS = 10000; // the wait doubles up to this
const SEQ_MASK = 0xffffff; // sequence numbers travel as six hex digits
const INFO_PACKET = 8 + 512; // "SLINFO *" or "SLINFO  ", then a miniSEED record
const INFO_WAIT_MS = 30000; // an answer to INFO STREAMS that takes longer is given up

function hex6(n) {
  return (n & SEQ_MASK).toString(16).toUpperCase().padStart(6, "0");
}

// The server's state of health streams: not traces of the board's channels.
const SOH = ["LOG", "LCQ"];
const SOH_SKIP = SOH.map((c) => `SELECT !${c}`);

// A time as the TIME command takes it: year,month,day,hour,minute,second.
function slTime(ms) {
  const d = new Date(Math.floor(ms / 1000) * 1000);
  const p = (v) => String(v).padStart(2, "0");
  return `${d.getUTCFullYear()},${p(d.getUTCMonth() + 1)},${p(d.getUTCDate())},` +
    `${p(d.getUTCHours())},${p(d.getUTCMinutes())},${p(d.getUTCSeconds())}`;
}

// A time of the server's XML, "YYYY/MM/DD hh:mm:ss.ffff", in ms since the epoch.
function xmlTime(text) {
  const m = /^(\d{4})\/(\d\d)\/(\d\d) (\d\d):(\d\d):(\d\d)(?:\.(\d+))?$/.exec(text || "");
  if (!m) return null;
  const ms = m[7] ? Math.floor(Number(`0.${m[7]}`) * 1000) : 0;
  return Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]) + ms;
}

// The server's streams, from INFO STREAMS on a connection of its own:
// resolves with [{ code, end }] (end: board time of the stream's newest
// record, ms) in the server's order, or rejects.
function infoStreams(url) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, "SeedLink3.1");
    ws.binaryType = "arraybuffer";
    let xml = "";
    let done = false;
    const finish = (err, value) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      ws.close();
      if (err) reject(err);
      else resolve(value);
    };
    const timer = setTimeout(() => finish(new Error("no answer to INFO STREAMS")), INFO_WAIT_MS);
    ws.onopen = () => ws.send("INFO STREAMS\r\n");
    ws.onerror = () => finish(new Error("INFO STREAMS: connection failed"));
    ws.onclose = () => finish(new Error("INFO STREAMS: connection closed"));
    ws.onmessage = (ev) => {
      if (!(ev.data instanceof ArrayBuffer)) return;
      for (let at = 0; at + INFO_PACKET <= ev.data.byteLength; at += INFO_PACKET) {
        const head = new TextDecoder().decode(new Uint8Array(ev.data, at, 8));
        if (!head.startsWith("SLINFO")) {
          finish(new Error(`INFO STREAMS: not an INFO packet (${head})`));
          return;
        }
        const h = parseSingleDataRecordHeader(new DataView(ev.data, at + 8, 512));
        xml += new TextDecoder().decode(new Uint8Array(ev.data, at + 8 + h.dataOffset, h.numSamples));
        if (head[7] !== "*") {
          const doc = new DOMParser().parseFromString(xml, "application/xml");
          const out = [];
          for (const st of doc.querySelectorAll("station")) {
            for (const e of st.querySelectorAll("stream")) {
              if (e.getAttribute("type") !== "D" || SOH.includes(e.getAttribute("seedname"))) continue;
              out.push({
                code: [st.getAttribute("network"), st.getAttribute("name"),
                  e.getAttribute("location"), e.getAttribute("seedname")].join("."),
                end: xmlTime(e.getAttribute("end_time")),
              });
            }
          }
          finish(null, out);
          return;
        }
      }
    };
  });
}

// on: { packet(p), state(name, detail), hello(lines), streams(list) };
// historyMs() says how
// far back the first transfer reaches.
export class Link {
  constructor(url, on, historyMs) {
    this.url = url;
    this.on = on;
    this.historyMs = historyMs;
    this.lastSeq = null; // number of the last record received, once live
    this.begin = null; // board time the transfer starts from while lastSeq is null
    this.gen = 0; // the current connection; callbacks of older ones are ignored
    this.conn = null;
    this.retryMs = RETRY_FIRST_MS;
    this.retryTimer = null;
    this.connects = 0; // connections opened
    this.probing = false; // this connection only learns the board's time
    this.lastError = "";
  }

  // Learns the streams and the board time of the newest record from the
  // server, then asks for the history up to it and goes on live. Without
  // an answer, or without any record yet, the first record that arrives
  // tells the board's time.
  start() {
    this.on.state("connecting", "");
    infoStreams(this.url).then(
      (list) => {
        this.on.streams(list);
        const ends = list.map((s) => s.end).filter((t) => t !== null);
        if (ends.length > 0 && this.lastSeq === null && this.begin === null)
          this.begin = Math.max(...ends) - this.historyMs();
        this.open();
      },
      () => this.open(),
    );
  }

  // Starts over: the records from board time `beginMs` on, then live.
  restartFrom(beginMs) {
    this.lastSeq = null;
    this.begin = beginMs;
    this.retryMs = RETRY_FIRST_MS;
    this.open();
  }

  open() {
    if (this.retryTimer !== null) {
      clearTimeout(this.retryTimer);
      this.retryTimer = null;
    }
    const old = this.conn;
    const gen = ++this.gen;
    if (old !== null) old.close();
    // Where the board's time is not known yet, the first connection asks
    // for the next record only, to learn it; the next asks for the history
    // from that time on. The browser's clock is not trusted for this: the
    // board's may differ.
    let cmd = "DATA";
    if (this.lastSeq !== null) cmd = "DATA " + hex6(this.lastSeq + 1);
    else if (this.begin !== null) cmd = "TIME " + slTime(this.begin);
    this.probing = this.lastSeq === null && this.begin === null;
    const conn = new SeedlinkConnection(
      this.url,
      ["STATION * *", ...SOH_SKIP],
      (p) => {
        if (gen === this.gen) this.packet(p);
      },
      (err) => {
        if (gen === this.gen) this.lastError = err && err.message ? err.message : String(err);
      },
    );
    conn.command = cmd;
    conn.setOnClose(() => {
      if (gen === this.gen) this.dropped();
    });
    this.conn = conn;
    this.connects++;
    this.on.state("connecting", "");
    conn.connect().then(() => {
      if (gen === this.gen && conn.isConnected()) {
        this.on.state("live", "");
        this.on.hello(conn.helloLines);
      }
    });
  }

  packet(p) {
    if (this.probing) {
      const h = p.miniseed.header;
      this.begin = h.startTime.toMillis() - this.historyMs();
      this.open();
      return;
    }
    this.lastSeq = p.sequence;
    this.retryMs = RETRY_FIRST_MS;
    this.on.packet(p);
  }

  dropped() {
    this.conn = null;
    const wait = this.retryMs;
    this.retryMs = Math.min(this.retryMs * 2, RETRY_MAX_MS);
    this.on.state("lost", { wait, error: this.lastError });
    this.lastError = "";
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      if (this.lastSeq === null && this.begin === null) this.start();
      else this.open();
    }, wait);
  }
}
