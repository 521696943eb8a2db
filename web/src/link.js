// The connection to the board's SeedLink server over WebSocket, which comes
// back by itself after a drop and goes on right after the last record
// received, by its sequence number.

import { SeedlinkConnection } from "seisplotjs/src/seedlink.ts";

const RETRY_FIRST_MS = 1000; // wait before the first new attempt after a drop
const RETRY_MAX_MS = 10000; // the wait doubles up to this
const SEQ_MASK = 0xffffff; // sequence numbers travel as six hex digits

function hex6(n) {
  return (n & SEQ_MASK).toString(16).toUpperCase().padStart(6, "0");
}

// A time as the TIME command takes it: year,month,day,hour,minute,second.
function slTime(ms) {
  const d = new Date(Math.floor(ms / 1000) * 1000);
  const p = (v) => String(v).padStart(2, "0");
  return `${d.getUTCFullYear()},${p(d.getUTCMonth() + 1)},${p(d.getUTCDate())},` +
    `${p(d.getUTCHours())},${p(d.getUTCMinutes())},${p(d.getUTCSeconds())}`;
}

// on: { packet(p), state(name, detail), hello(lines) }; historyMs() says how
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

  start() {
    this.open();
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
    // The first connection asks for the next record only, to learn the
    // board's time; the next asks for the history from that time on. The
    // browser's clock is not trusted for this: the board's may differ.
    let cmd = "DATA";
    if (this.lastSeq !== null) cmd = "DATA " + hex6(this.lastSeq + 1);
    else if (this.begin !== null) cmd = "TIME " + slTime(this.begin);
    this.probing = this.lastSeq === null && this.begin === null;
    const conn = new SeedlinkConnection(
      this.url,
      ["STATION * *"],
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
      this.open();
    }, wait);
  }
}
