// The guest's tarvik-seedlink, seen from the host through the forwarded
// port by seisplotjs (a SeedLink client written elsewhere): from record 1 on,
// every sample the guest's high files hold must come once, in order, at its
// time. The client receives until each channel has --seconds of samples,
// then asks the guest (through the shared folder) for `tarvik-data dump` of
// its high files and compares. Prints "ok: ..." / "FAILED: ..." lines.
//   node sl_every_sample.mjs --node-modules DIR --url ws://127.0.0.1:PORT/seedlink
//                            --io DIR [--seconds N] [--timeout SEC]

import fs from 'node:fs';
import path from 'node:path';
import { seisplotjs } from '../seedlink/seisplotjs_node.mjs';

const args = { seconds: '60', timeout: '300' };
for (let i = 2; i < process.argv.length; i += 2)
    args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

const { sp } = await seisplotjs(args['node-modules']);

const CHANNELS = ['BH1', 'BH2', 'BH3', 'BHU', 'BHV', 'BHW'];
const seconds = Number(args.seconds);
const deadline = Date.now() + Number(args.timeout) * 1000;
let passed = 0, failed = 0;
function check(ok, what, evidence = '') {
    if (ok) passed++; else failed++;
    console.log(`${ok ? 'ok' : 'FAILED'}: ${what}`);
    if (evidence) console.log(evidence.replace(/^/gm, '    '));
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// From record 1 on (the first the server numbered) until every channel
// holds the seconds asked for.
function receive() {
    return new Promise((resolve, reject) => {
        const got = new Map(CHANNELS.map((c) => [c, []]));
        const seqs = [];
        const enough = () => [...got.values()].every((v) =>
            v.reduce((a, r) => a + r.samples.length / r.rate, 0) >= seconds);
        const timer = setTimeout(() => {
            conn.close();
            reject(new Error(`timed out: ${[...got].map(([c, v]) => `${c} ${v.length} records`).join(', ')}`));
        }, Math.max(1000, deadline - Date.now() - 60000));
        // Every stream of the station: the data's and the state of
        // health's records share one sequence.
        const conn = new sp.seedlink.SeedlinkConnection(args.url, ['STATION TARV XX'], (p) => {
            const h = p.miniseed.header;
            seqs.push(p.sequence);
            got.get(h.chanCode)?.push({ start: h.startTime, rate: h.sampleRate,
                                        samples: Array.from(p.miniseed.decompress()) });
            if (enough()) {
                clearTimeout(timer);
                conn.close();
                resolve({ got, seqs });
            }
        }, (err) => { clearTimeout(timer); reject(err); });
        conn.command = 'DATA 000001';
        conn.connect();
    });
}

// The guest's files, dumped by the guest's own tarvik-data on request.
async function guestFiles() {
    const req = path.join(args.io, 'dump-request'), done = path.join(args.io, 'dump-done');
    const csv = path.join(args.io, 'files.csv');
    fs.rmSync(done, { force: true });
    fs.writeFileSync(req, '');
    while (!fs.existsSync(done)) {
        if (Date.now() > deadline) throw new Error('the guest did not dump its files in time');
        await sleep(500);
    }
    const v = CHANNELS.map(() => []);
    for (const row of fs.readFileSync(csv, 'utf8').trim().split('\n').slice(1)) {
        const [t, ch, x] = row.split(',');
        v[ch - 1].push([t, Number(x)]);
    }
    return v;
}

try {
    const t0 = Date.now();
    const { got, seqs } = await receive();
    console.log(`received ${seqs.length} records (numbers ${seqs[0]}..${seqs.at(-1)}) in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
    check(seqs[0] === 1 && seqs.every((q, i) => i === 0 || q === seqs[i - 1] + 1),
          'SeedLink from the host: sequence numbers from 1 on, up by one, over every stream',
          seqs.length > 12 ? `${seqs.slice(0, 6).join(' ')} ... ${seqs.slice(-6).join(' ')}` : seqs.join(' '));
    // The server sends what the recorder's live tap gives before its batch
    // reaches the files: they are dumped again until they hold as much.
    const held = CHANNELS.map((c) => got.get(c).reduce((a, r) => a + r.samples.length, 0));
    let files = await guestFiles();
    for (let t = 0; t < 12 && CHANNELS.some((c, ch) => files[ch].length < held[ch]); t++) {
        await sleep(5000);
        files = await guestFiles();
    }
    CHANNELS.forEach((c, ch) => {
        const recs = got.get(c);
        const mine = recs.flatMap((r) => r.samples.map((x, i) =>
            [r.start.plus({ milliseconds: 1000 * i / r.rate }).toISO(), x]));
        const theirs = files[ch].slice(0, mine.length);
        let at = mine.findIndex((s, i) => !theirs[i] || s[0] !== theirs[i][0] || s[1] !== theirs[i][1]);
        if (at < 0 && mine.length > theirs.length) at = theirs.length;
        const span = mine.length ? `${mine[0][0]} .. ${mine.at(-1)[0]}` : 'none';
        check(at < 0 && mine.length > 0,
              `SeedLink from the host, ${c}: the first ${mine.length} samples of the guest's files (of ${files[ch].length}), each once, in order, at its time`,
              at < 0 ? `${recs.length} records, ${span}`
                     : `first difference at sample ${at}: received ${JSON.stringify(mine[at])}, the files ${JSON.stringify(theirs[at] ?? null)}`);
    });
} catch (e) {
    check(false, `SeedLink from the host: ${e.message || e}`);
}
console.log(`host client: ${passed} passed, ${failed} failed`);
process.exit(0);
