// The samples held for one stream: records in time order that never overlap,
// so that no second is drawn twice, whatever the server sends.

// A record: start (ms since the epoch, first sample), period (ms between
// samples), data (the samples), locked (the board's time was valid).
export class Stream {
  constructor(code) {
    this.code = code;
    this.recs = []; // records held, oldest first, none overlapping the next
    this.received = 0; // records that came in
    this.drawn = 0; // records kept, whole or in part
    this.refused = 0; // records that held only samples already kept
    this.trimmed = 0; // records kept in part: their other samples were already kept
    this.samples = 0; // samples kept, in all
    this.firstTime = null; // time of the oldest sample ever kept
    this.newest = null; // the record holding the newest sample
  }

  // Keeps what of a record is new; returns the number of samples kept.
  add(rec) {
    this.received++;
    const n = rec.data.length;
    if (n === 0) return 0;
    // Insertion point: after every record that starts earlier.
    let i = this.recs.length;
    while (i > 0 && this.recs[i - 1].start > rec.start) i--;
    const prev = i > 0 ? this.recs[i - 1] : null;
    const next = i < this.recs.length ? this.recs[i] : null;
    // A sample is taken as already held when it lies within half a period
    // of the neighbours' span, so that rounding of start times does not
    // let the same sample in twice.
    const half = rec.period / 2;
    let a = 0;
    let b = n;
    if (prev !== null) {
      const prevLast = prev.start + (prev.data.length - 1) * prev.period;
      while (a < n && rec.start + a * rec.period <= prevLast + half) a++;
    }
    if (next !== null) {
      while (b > a && rec.start + (b - 1) * rec.period >= next.start - half) b--;
    }
    if (a >= b) {
      this.refused++;
      return 0;
    }
    if (a > 0 || b < n) this.trimmed++;
    const kept = {
      start: rec.start + a * rec.period,
      period: rec.period,
      data: a > 0 || b < n ? rec.data.subarray(a, b) : rec.data,
      locked: rec.locked,
    };
    this.recs.splice(i, 0, kept);
    this.drawn++;
    this.samples += b - a;
    if (this.firstTime === null || kept.start < this.firstTime) this.firstTime = kept.start;
    if (next === null) this.newest = kept;
    return b - a;
  }

  // Time of the newest sample, or null.
  newestTime() {
    const r = this.newest;
    return r === null ? null : r.start + (r.data.length - 1) * r.period;
  }

  newestValue() {
    const r = this.newest;
    return r === null ? null : r.data[r.data.length - 1];
  }

  // Time of the oldest sample held, or null.
  oldestTime() {
    return this.recs.length === 0 ? null : this.recs[0].start;
  }

  // Drops the records that end before `t`.
  prune(t) {
    let k = 0;
    while (k < this.recs.length - 1) {
      const r = this.recs[k];
      if (r.start + (r.data.length - 1) * r.period >= t) break;
      k++;
    }
    if (k > 0) this.recs.splice(0, k);
  }
}
