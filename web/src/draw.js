// Drawing of the traces and the time axis on canvases: each pixel column
// shows the lowest and highest sample that falls into it, so that an hour
// at 50 samples a second draws as fast as a minute and no peak is lost.

const FULL_SCALE_LO = -8388608; // the 24-bit converter's limits
const FULL_SCALE_HI = 8388607;
const TICK_STEPS_S = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600];
const TICK_GAP_PX = 110; // least room between two time labels (CSS pixels)

export const COLORS = {
  trace: "#0a3a8c",
  invalid: "#fbe3e0", // behind samples whose board time was not valid
  grid: "#d9dde3",
  text: "#1d2530",
  zero: "#9aa3ad",
};

// Sizes the canvas to its box in device pixels; returns [ctx, w, h, dpr].
function fit(canvas) {
  const dpr = window.devicePixelRatio || 1;
  const box = canvas.getBoundingClientRect();
  const w = Math.max(1, Math.round(box.width * dpr));
  const h = Math.max(1, Math.round(box.height * dpr));
  if (canvas.width !== w || canvas.height !== h) {
    canvas.width = w;
    canvas.height = h;
  }
  return [canvas.getContext("2d"), w, h, dpr];
}

// Time labels for the span [t0, t1] over w CSS pixels: [ms, text] pairs.
export function ticks(t0, t1, wCss) {
  const span = (t1 - t0) / 1000;
  let step = TICK_STEPS_S[TICK_STEPS_S.length - 1];
  for (const s of TICK_STEPS_S) {
    if ((s / span) * wCss >= TICK_GAP_PX) {
      step = s;
      break;
    }
  }
  const out = [];
  const stepMs = step * 1000;
  for (let t = Math.ceil(t0 / stepMs) * stepMs; t <= t1; t += stepMs) {
    const d = new Date(t);
    const p = (v) => String(v).padStart(2, "0");
    let text = `${p(d.getUTCHours())}:${p(d.getUTCMinutes())}`;
    if (step < 60) text += `:${p(d.getUTCSeconds())}`;
    out.push([t, text]);
  }
  return out;
}

// The first and last index of a record's samples within [t0, t1]; null when
// none lies there.
function within(r, t0, t1) {
  const n = r.data.length;
  if (r.start > t1 || r.start + (n - 1) * r.period < t0) return null;
  return [Math.max(0, Math.ceil((t0 - r.start) / r.period)),
          Math.min(n - 1, Math.floor((t1 - r.start) / r.period))];
}

// The lowest and highest sample of the stream within [t0, t1].
export function extent(stream, t0, t1) {
  let lo = Infinity;
  let hi = -Infinity;
  for (const r of stream.recs) {
    const ab = within(r, t0, t1);
    if (ab === null) continue;
    const [a, b] = ab;
    for (let i = a; i <= b; i++) {
      const v = r.data[i];
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
  }
  return lo <= hi ? { lo, hi, clipped: lo <= FULL_SCALE_LO || hi >= FULL_SCALE_HI } : null;
}

// Draws the stream's samples within [t0, t1]; ext is its extent there.
// Returns whether some of them had a board time that was not valid (drawn
// on a tinted ground).
export function drawTrace(canvas, stream, t0, t1, ext, tickList) {
  const [ctx, w, h, dpr] = fit(canvas);
  ctx.clearRect(0, 0, w, h);
  const msPerPx = (t1 - t0) / w;
  let invalid = false;
  ctx.fillStyle = COLORS.invalid;
  for (const r of stream.recs) {
    const end = r.start + r.data.length * r.period;
    if (r.locked || end < t0 || r.start > t1) continue;
    const x0 = Math.floor((Math.max(r.start, t0) - t0) / msPerPx);
    const x1 = Math.ceil((Math.min(end, t1) - t0) / msPerPx);
    ctx.fillRect(x0, 0, Math.max(1, x1 - x0), h);
    invalid = true;
  }
  ctx.lineWidth = 1;
  ctx.strokeStyle = COLORS.grid;
  ctx.beginPath();
  for (const [t] of tickList) {
    const x = Math.round((t - t0) / msPerPx) + 0.5;
    ctx.moveTo(x, 0);
    ctx.lineTo(x, h);
  }
  ctx.stroke();
  if (ext === null) return invalid;
  const pad = 4 * dpr;
  let lo = ext.lo;
  let hi = ext.hi;
  if (hi === lo) {
    lo -= 1;
    hi += 1;
  }
  const scale = (h - 2 * pad) / (hi - lo);
  const y = (v) => h - pad - (v - lo) * scale;
  if (lo < 0 && hi > 0) {
    ctx.strokeStyle = COLORS.zero;
    ctx.setLineDash([4 * dpr, 4 * dpr]);
    ctx.beginPath();
    ctx.moveTo(0, Math.round(y(0)) + 0.5);
    ctx.lineTo(w, Math.round(y(0)) + 0.5);
    ctx.stroke();
    ctx.setLineDash([]);
  }
  ctx.strokeStyle = COLORS.trace;
  ctx.lineWidth = Math.max(1, 1.25 * dpr);
  ctx.lineJoin = "round";
  ctx.beginPath();
  let col = null; // the pixel column being gathered
  let first = 0;
  let last = 0;
  let mn = 0;
  let mx = 0;
  let lastT = null;
  let lastPeriod = 0;
  const flush = (open) => {
    const x = col + 0.5;
    if (open) ctx.moveTo(x, y(first));
    else ctx.lineTo(x, y(first));
    if (mn !== mx) {
      ctx.lineTo(x, y(mn));
      ctx.lineTo(x, y(mx));
    }
    ctx.lineTo(x, y(last));
  };
  let open = true;
  for (const r of stream.recs) {
    const ab = within(r, t0, t1);
    if (ab === null) continue;
    const [a, b] = ab;
    for (let i = a; i <= b; i++) {
      const t = r.start + i * r.period;
      const v = r.data[i];
      const c = Math.floor((t - t0) / msPerPx);
      // A gap of more than one and a half periods breaks the line.
      const gap = lastT !== null && t - lastT > 1.5 * Math.max(r.period, lastPeriod);
      if (col === null || c !== col || gap) {
        if (col !== null) {
          flush(open);
          open = gap;
        }
        col = c;
        first = last = mn = mx = v;
      } else {
        last = v;
        if (v < mn) mn = v;
        if (v > mx) mx = v;
      }
      lastT = t;
      lastPeriod = r.period;
    }
  }
  if (col !== null) flush(open);
  ctx.stroke();
  return invalid;
}

// The shared time axis under the traces.
export function drawAxis(canvas, t0, t1, tickList) {
  const [ctx, w, h, dpr] = fit(canvas);
  ctx.clearRect(0, 0, w, h);
  const msPerPx = (t1 - t0) / w;
  ctx.strokeStyle = COLORS.text;
  ctx.fillStyle = COLORS.text;
  ctx.lineWidth = 1;
  ctx.font = `${13 * dpr}px system-ui, sans-serif`;
  ctx.textBaseline = "top";
  ctx.beginPath();
  ctx.moveTo(0, 0.5);
  ctx.lineTo(w, 0.5);
  for (const [t, text] of tickList) {
    const x = Math.round((t - t0) / msPerPx) + 0.5;
    ctx.moveTo(x, 0);
    ctx.lineTo(x, 6 * dpr);
    const tw = ctx.measureText(text).width;
    const tx = Math.min(Math.max(x - tw / 2, 0), w - tw);
    ctx.fillText(text, tx, 8 * dpr);
  }
  ctx.stroke();
}
