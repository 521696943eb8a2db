// The board's health strip, from the server's /status.json every few
// seconds: the recorder's state, what it has written and lost, how old its
// newest data is by the board's time against this computer's clock, and the
// data card's free space and the days it lasts.
//
// For the tests the strip carries what it shows in data attributes.

const POLL_MS = 5000;
const DATA_STALE_MS = 10000; // at one frame a second, older data means the recorder is behind or stopped
const STATUS_STALE_S = 10; // the recorder replaces its status file every second while frames arrive

const $ = (id) => document.getElementById(id);

// Milliseconds as an age a person reads at a glance.
export function ageText(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  if (s < 2) return "just now";
  if (s < 120) return `${s} s ago`;
  const m = Math.floor(s / 60);
  if (m < 120) return `${m} min ago`;
  const h = Math.floor(m / 60);
  if (h < 48) return `${h} h ago`;
  return `${Math.floor(h / 24)} days ago`;
}

function bytesText(b) {
  const units = ["B", "kB", "MB", "GB", "TB"];
  let v = b;
  let u = 0;
  while (v >= 1000 && u < units.length - 1) {
    v /= 1000;
    u++;
  }
  return `${v >= 100 || u === 0 ? Math.round(v) : v.toFixed(1)} ${units[u]}`;
}

// "YYYY-MM-DD HH:MM:SS" of the status file, UTC, in ms.
function boardMs(text) {
  const m = /^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)$/.exec(text || "");
  return m ? Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]) : null;
}

function set(id, text, bad) {
  const el = $(id);
  el.textContent = text;
  el.classList.toggle("bad", bad === true);
  el.classList.toggle("ok", bad === false);
}

function show(j) {
  const strip = $("health");
  const d = strip.dataset;
  strip.hidden = false;
  const r = j.recorder || {};
  let newestMs = null;
  if (r.present) {
    const state = String(r.state || "?");
    const old = r.age_s > STATUS_STALE_S;
    set("h-state", old ? `${state} (status ${ageText(r.age_s * 1000)})` : state,
      state !== "RECORDING" || old);
    const written = Math.min(Number(r.written_sec) || 0, Number(r.written_high) || 0);
    const lost = Math.max(Number(r.lost_sec) || 0, Number(r.lost_high) || 0);
    set("h-counts", `${written} written, ${lost} lost`, lost > 0);
    newestMs = boardMs(r.newest);
    d.state = state;
    d.written = String(written);
    d.lost = String(lost);
    d.statusAge = String(r.age_s);
  } else {
    set("h-state", "no status from the recorder", true);
    set("h-counts", "\u2013");
    d.state = "";
  }
  // The recorder's newest frame, else the newest record in the files.
  if (newestMs === null && j.newest && j.newest.present) newestMs = Date.parse(j.newest.time);
  if (newestMs !== null) {
    const age = Date.now() - newestMs;
    const statusAge = r.present ? `, status file ${ageText(r.age_s * 1000)}` : "";
    set("h-age", `${ageText(age)}${statusAge}`, age > DATA_STALE_MS);
    d.dataAgeMs = String(age);
  } else {
    set("h-age", "no data yet", true);
    d.dataAgeMs = "";
  }
  const c = j.card || {};
  if (c.present) {
    const left = c.days_left === null || c.days_left === undefined
      ? "" : `, ${c.days_left >= 10 ? Math.round(c.days_left) : c.days_left.toFixed(1)} days left`;
    set("h-card", `${bytesText(c.free_bytes)} free${left}`,
      c.days_left !== null && c.days_left !== undefined && c.days_left < 7);
    d.free = String(c.free_bytes);
  } else {
    set("h-card", "\u2013");
  }
  // From the newest record's last sample (the board's time) to when the
  // server sent it.
  const s = j.server || {};
  if (typeof s.live_delay_s === "number") {
    set("h-live", `${s.live_delay_s.toFixed(1)} s`);
    d.liveDelay = String(s.live_delay_s);
  } else {
    set("h-live", "no record sent yet");
    d.liveDelay = "";
  }
  d.updated = String(Date.now());
}

async function poll() {
  try {
    const res = await fetch("/status.json", { cache: "no-store" });
    if (res.status === 404) {
      // The server does not give its status (--no-status): no strip.
      $("health").hidden = true;
      return;
    }
    if (!res.ok) throw new Error(`HTTP ${res.status}`);
    show(await res.json());
  } catch {
    // The connection line says what happened; the strip keeps its last view.
    $("health").dataset.stale = "1";
    return;
  }
  $("health").dataset.stale = "0";
}

export function healthStart() {
  poll();
  setInterval(poll, POLL_MS);
}
