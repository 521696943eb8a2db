// seisplotjs, a SeedLink client written elsewhere, against tarvik-seedlink
// over WebSocket: the samples it decodes must equal `tarvik-data dump` of
// the same high files, live and from a time window; with the simulator, as
// the real recorder writes them, and across a restart of the server.
//   node seisplotjs_test.mjs --node-modules DIR --server BIN --data-tool BIN
//                            --fixture-gen BIN --work DIR [--sim BIN --daemon BIN]

import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { seisplotjs } from './seisplotjs_node.mjs';

const args = {};
for (let i = 2; i < process.argv.length; i += 2)
    args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

const { sp, load } = await seisplotjs(args['node-modules']);
const { DateTime } = await load('luxon');

const CHANNELS = ['BH1', 'BH2', 'BH3', 'BHU', 'BHV', 'BHW'];
const REC = 14 + 18 * 50; // bytes of a 50 Hz high record
let passed = 0, failed = 0, skipped = 0;
function check(ok, what) {
    if (ok) { passed++; console.log(`ok: ${what}`); }
    else { failed++; console.log(`FAILED: ${what}`); }
}
function skip(why) { skipped++; console.log(`skipped: ${why}`); }

// The fixture: one hour of high records; the server's data tree gets them
// piece by piece, as from the recorder.
const work = args.work;
fs.rmSync(work, { recursive: true, force: true });
fs.mkdirSync(work, { recursive: true });
execFileSync(args['fixture-gen'], [path.join(work, 'src'), '2024', '05', '01', '50', '1']);
const srcFile = path.join(work, 'src/2024/05/2024050100.high');
const source = fs.readFileSync(srcFile);
const dataFile = path.join(work, 'data/2024/05/2024050100.high');
fs.mkdirSync(path.dirname(dataFile), { recursive: true });
fs.writeFileSync(dataFile, source.subarray(0, 120 * REC));

// tarvik-data dump of the same bytes: per channel, sample rows by second.
function dumpSamples(file) {
    const csv = execFileSync(args['data-tool'], ['dump', '--csv', file], { maxBuffer: 1 << 30 })
        .toString().trim().split('\n');
    const out = new Map(); // "YYYY/MM/DD hh:mm:ss" -> [ch][j]
    for (const row of csv.slice(1)) {
        const f = row.split(',');
        // time (ISO 8601 with milliseconds), msec, flags, freq, then 6 x 50 sample cells
        const freq = Number(f[3]);
        const chans = [];
        for (let c = 0; c < 6; c++)
            chans.push(f.slice(4 + c * 50, 4 + c * 50 + freq).map(Number));
        out.set(f[0].slice(0, 19), chans);
    }
    return out;
}
const dumped = dumpSamples(srcFile);
function expected(fromSec, n, ch) {
    const v = [];
    for (let i = 0; i < n; i++) {
        const t = DateTime.fromObject({ year: 2024, month: 5, day: 1 }, { zone: 'utc' }).plus({ seconds: fromSec + i });
        v.push(...dumped.get(t.toFormat("yyyy-LL-dd'T'HH:mm:ss"))[ch]);
    }
    return v;
}

// A server on a port it picks.
const servers = [];
async function startServer(data, state, extra = []) {
    // No configuration file: the host's (an installed package's) is not the test's.
    const proc = spawn(args.server, ['--config', '', '--listen', '127.0.0.1:0', '--data', data,
                                     '--state', state, '--flush', '1', ...extra],
                       { stdio: ['ignore', 'ignore', 'pipe'] });
    const srv = { proc, log: '' };
    servers.push(srv);
    srv.exited = new Promise((r) => proc.on('exit', r));
    srv.port = await new Promise((resolve, reject) => {
        proc.stderr.on('data', (d) => {
            srv.log += d;
            const m = /on port (\d+)/.exec(srv.log);
            if (m) resolve(Number(m[1]));
        });
        srv.exited.then((code) => reject(new Error(`server exited: ${code}\n${srv.log}`)));
        setTimeout(() => reject(new Error('server did not start')), 60000);
    });
    srv.url = `ws://127.0.0.1:${srv.port}/seedlink`;
    return srv;
}
// The recorder's status file, as the daemon keeps it, for the LOG stream.
const statusFile = path.join(work, 'status');
fs.writeFileSync(statusFile, 'status=recording\nstate=recording\nnewest_valid=1\nlost_sec=0\nlost_high=0\n');
const server = await startServer(path.join(work, 'data'), path.join(work, 'state'),
                                 ['--status-file', statusFile]);
const { port, url } = server;

// Receives through seisplotjs until every channel has n samples (or n(),
// known later), and for linger ms more: what comes then is more than asked.
function receive(url, commands, dataCommand, n, linger = 0) {
    return new Promise((resolve, reject) => {
        const got = new Map(CHANNELS.map((c) => [c, []]));
        const seqs = [];
        let conn = null, done = false;
        const timer = setTimeout(() => {
            clearInterval(poll);
            conn.close();
            reject(new Error(`timed out: ${[...got].map(([c, v]) => `${c} ${v.length}`).join(', ')}`));
        }, 120000);
        conn = new sp.seedlink.SeedlinkConnection(url, commands, (packet) => {
            const h = packet.miniseed.header;
            seqs.push(packet.sequence);
            got.get(h.chanCode).push({ start: h.startTime, samples: Array.from(packet.miniseed.decompress()),
                                       locked: (h.ioClockFlags & 0x20) !== 0 });
            finish();
        }, (err) => { clearTimeout(timer); clearInterval(poll); reject(err); });
        const finish = () => {
            const want = typeof n === 'function' ? n() : n;
            if (done || ![...got.values()].every((v) => v.reduce((a, r) => a + r.samples.length, 0) >= want))
                return;
            done = true;
            clearTimeout(timer);
            clearInterval(poll);
            setTimeout(() => { conn.close(); resolve({ got, seqs, conn }); }, linger);
        };
        const poll = setInterval(finish, 200);
        if (dataCommand) conn.command = dataCommand;
        conn.connect().then(() => { if (conn.webSocket) conn.protocol = conn.webSocket.protocol; });
        receive.last = conn;
    });
}

// The real recorder on the simulated board, over midnight at the end of
// May, while seisplotjs follows a fresh server. Then the server stops, the
// recorder appends a minute, the server starts again on its state file and
// seisplotjs resumes with the number after the last one it got, while the
// recorder appends half a minute more. Every sample the files hold must have
// come once, in order, at its time.
async function simulated() {
    if (!args.sim) return skip('the simulator is not built');
    if (process.getuid() !== 0) return skip('the simulator needs root (its private mount namespace)');
    const dir = path.join(work, 'sim'), data = path.join(dir, 'data'), state = path.join(dir, 'state');
    fs.mkdirSync(data, { recursive: true });
    const record = async (start, frames, seed) => {
        const waves = CHANNELS.flatMap((c, ch) => ['--wave', `${ch + 1}:noise:3000000:${seed + ch}`]);
        const sim = spawn(args.sim, ['--daemon', args.daemon, '--sim-time', '--data', data, '--out',
                                     path.join(dir, 'out'), '--start', start, '--frames', String(frames), ...waves],
                          { stdio: ['ignore', 'pipe', 'pipe'] });
        let out = '';
        sim.stdout.on('data', (d) => { out += d; });
        sim.stderr.on('data', (d) => { out += d; });
        const code = await new Promise((r) => sim.on('exit', r));
        if (code !== 0) throw new Error(`tarvik-sim exited with ${code}:\n${out}`);
    };
    // Per channel, [time, value] of each sample: in the files, and as received.
    const written = () => {
        const files = fs.readdirSync(data, { recursive: true }).filter((f) => f.endsWith('.high')).sort();
        const v = CHANNELS.map(() => []);
        const csv = execFileSync(args['data-tool'], ['dump', '--csv', '--long', ...files.map((f) => path.join(data, f))],
                                 { maxBuffer: 1 << 30 }).toString().trim().split('\n');
        for (const row of csv.slice(1)) {
            const [t, ch, x] = row.split(',');
            v[ch - 1].push([t, Number(x)]);
        }
        return { files, v };
    };
    const samples = (recs) =>
        recs.flatMap((r) => r.samples.map((x, i) => [r.start.plus({ milliseconds: 20 * i }).toISO(), x]));
    const hex = (n) => n.toString(16).toUpperCase().padStart(6, '0');
    const select = ['STATION TARV XX', 'SELECT 00BH?.D'];

    let srv = await startServer(data, state);
    let want = Infinity;
    const first = receive(srv.url, select, 'DATA 000001', () => want, 3000);
    await record('2024-05-31 23:58:30', 150, 1);
    const w1 = written();
    check(JSON.stringify(w1.files) === JSON.stringify(['2024/05/2024053123.high', '2024/06/2024060100.high']),
          'simulated: the recorder wrote over the hour and the day change');
    want = w1.v[0].length;
    const a = await first;
    // The data streams selected: their numbers go up, the clock quality's
    // in between them.
    check(a.seqs[0] === 1 && a.seqs.every((q, i) => i === 0 || q > a.seqs[i - 1]),
          'simulated: sequence numbers from 1 on, going up');
    CHANNELS.forEach((c, ch) => check(JSON.stringify(samples(a.got.get(c))) === JSON.stringify(w1.v[ch]),
                                      `simulated ${c}: the ${w1.v[ch].length} samples of the files, once each`));

    srv.proc.kill('SIGTERM');
    check(await srv.exited === 0, 'simulated: the server ends on SIGTERM with status 0');
    await record('2024-06-01 00:01:00', 60, 11);
    srv = await startServer(data, state);
    const last = a.seqs.at(-1);
    want = Infinity;
    const second = receive(srv.url, select, `DATA ${hex(last + 1)}`, () => want, 3000);
    await record('2024-06-01 00:02:00', 30, 21);
    const w2 = written();
    want = w2.v[0].length - w1.v[0].length;
    const b = await second;
    check(b.seqs[0] > last && b.seqs[0] <= last + 2 && b.seqs.every((q, i) => i === 0 || q > b.seqs[i - 1]),
          `simulated: after the restart, numbers from ${last + 1} on, going up`);
    CHANNELS.forEach((c, ch) => {
        const both = [...samples(a.got.get(c)), ...samples(b.got.get(c))];
        check(JSON.stringify(both) === JSON.stringify(w2.v[ch]),
              `simulated ${c}: both sessions together, the ${w2.v[ch].length} samples of the files, once each`);
    });
}

try {
    // Live: the next minute is appended while seisplotjs is connected. It
    // asks from number 1 on: the first record of the files the server found
    // at its start, which are numbered too, so that nothing is missed
    // however long the handshake takes.
    const live = receive(url, ['STATION TARV XX', 'SELECT 00BH?.D'], 'DATA 000001', 180 * 50);
    await new Promise((r) => setTimeout(r, 200));
    check(receive.last.protocol === 'SeedLink3.1' || receive.last.webSocket?.protocol === 'SeedLink3.1',
          'the WebSocket speaks the SeedLink3.1 subprotocol');
    for (let s = 120; s < 180; s += 10) {
        fs.appendFileSync(dataFile, source.subarray(s * REC, (s + 10) * REC));
        await new Promise((r) => setTimeout(r, 100));
    }
    const { got, seqs } = await live;
    check(seqs.every((q, i) => i === 0 || q > seqs[i - 1]), 'sequence numbers go up');
    CHANNELS.forEach((c, ch) => {
        const v = got.get(c).flatMap((r) => r.samples).slice(0, 180 * 50);
        check(JSON.stringify(v) === JSON.stringify(expected(0, 180, ch)),
              `live ${c}: samples equal tarvik-data dump`);
        check(got.get(c)[0].start.toISO() === '2024-05-01T00:00:00.005Z', `live ${c}: first record's time`);
        check(got.get(c).every((r) => r.locked), `live ${c}: clock locked`);
    });

    // SeedLink 4, from seisplotjs's client of it: its WebSocket
    // subprotocol, SLPROTO 4.0, numbers from 1 on, and the same samples.
    const v4 = await new Promise((resolve, reject) => {
        const got4 = new Map(CHANNELS.map((c) => [c, []]));
        const seqs4 = [];
        const conn = new sp.seedlink4.SeedlinkConnection(url, ['STATION XX_TARV', 'SELECT 00_B_H_?', 'DATA 1'],
            (p) => {
                if (!p.isMiniseed()) return;
                const ms = p.asMiniseed();
                seqs4.push(p.sequence);
                got4.get(ms.header.chanCode).push(...ms.decompress());
                if ([...got4.values()].every((v) => v.length >= 180 * 50)) {
                    const protocol = conn.webSocket?.protocol;
                    conn.close();
                    resolve({ got4, seqs4, protocol });
                }
            }, reject);
        conn.connect().catch(reject);
        setTimeout(() => reject(new Error('SeedLink 4 timed out')), 120000);
    });
    check(v4.protocol === 'SeedLink4.0', `SeedLink 4: the WebSocket speaks SeedLink4.0 (${v4.protocol})`);
    check(v4.seqs4[0] === 1n && v4.seqs4.every((q, i) => i === 0 || q > v4.seqs4[i - 1]),
          'SeedLink 4: 64-bit numbers from 1 on, going up');
    CHANNELS.forEach((c, ch) => check(JSON.stringify(v4.got4.get(c).slice(0, 180 * 50)) ===
                                      JSON.stringify(expected(0, 180, ch)),
                                      `SeedLink 4 ${c}: samples equal tarvik-data dump`));

    // A time window from the files, older than the server's memory.
    const begin = DateTime.fromISO('2024-05-01T00:00:30Z', { zone: 'utc' });
    let winStart = null; // the first record's start: whole records, under their own numbers
    const win2 = await new Promise((resolve, reject) => {
        const v = [];
        const conn = new sp.seedlink.SeedlinkConnection(url, ['STATION TARV XX', 'SELECT 00BHW.D'], (p) => {
            if (winStart === null)
                winStart = p.miniseed.header.startTime;
            v.push(...p.miniseed.decompress());
            if (v.length >= 60 * 50) { conn.close(); resolve(v); }
        }, reject);
        conn.setTimeCommand(begin);
        conn.connect();
        setTimeout(() => reject(new Error('time window timed out')), 120000);
    });
    // The record holding the begin comes first, whole.
    const skip = Math.round(winStart.diff(DateTime.fromISO('2024-05-01T00:00:00.005Z', { zone: 'utc' })).as('milliseconds') / 20);
    check(winStart <= begin.plus({ milliseconds: 5 }) && skip >= 0,
          'time window BHW: from the record that holds the begin');
    check(JSON.stringify(win2.slice(0, 60 * 50)) === JSON.stringify(expected(0, 120, 5).slice(skip, skip + 60 * 50)),
          'time window BHW: samples equal tarvik-data dump');

    // The state of health streams, LCQ and LOG, in the data's station and
    // location, by their selectors: the clock quality of the minute that came
    // live (the files' clock is locked) and the recorder's status.
    const soh = await new Promise((resolve, reject) => {
        const lcq = [], log = [], other = [];
        const conn = new sp.seedlink.SeedlinkConnection(url, ['STATION TARV XX', 'SELECT LCQ', 'SELECT LOG'], (p) => {
            const h = p.miniseed.header;
            if (h.chanCode === 'LCQ') lcq.push({ h, v: Array.from(p.miniseed.decompress()) });
            else if (h.chanCode === 'LOG')
                log.push({ h, text: new TextDecoder().decode(new Uint8Array(p.miniseed.data.buffer,
                    p.miniseed.data.byteOffset, h.numSamples)) });
            else other.push(h.chanCode);
            if (lcq.reduce((a, r) => a + r.v.length, 0) >= 50 && log.some((r) => r.text.includes('recorder: state recording'))) {
                conn.close();
                resolve({ lcq, log, other });
            }
        }, reject);
        conn.command = 'DATA 000001';
        conn.connect();
        setTimeout(() => reject(new Error(`SOH timed out: ${lcq.length} LCQ, ${log.length} LOG records`)), 120000);
    });
    check(soh.other.length === 0, 'SOH: only the streams selected');
    check(soh.lcq.every((r) => r.h.netCode === 'XX' && r.h.staCode === 'TARV' && r.h.locCode === '00' &&
                               r.h.sampleRate === 1), 'LCQ: XX.TARV.00, one sample a second');
    check(soh.lcq.every((r) => r.v.every((x) => x === 100)), 'LCQ: 100 while the clock is locked');
    check(soh.lcq.every((r) => r.h.startTime.millisecond === 0), 'LCQ: samples on whole seconds');
    check(soh.log.every((r) => r.h.locCode === '00' && r.h.sampRateFac === 0 && r.h.sampRateMul === 0 &&
                               r.h.encoding === 0),
          'LOG: text records (ASCII, sample rate 0) in location 00');

    // HTTP paths other than the WebSocket one and the live view's are not found.
    const res = await fetch(`http://127.0.0.1:${port}/index.html`);
    check(res.status === 404, 'GET /index.html is 404');

    await simulated();
} catch (e) {
    failed++;
    console.log(`FAILED: ${e.stack || e}\n${servers.map((s) => s.log).join('\n')}`);
} finally {
    for (const s of servers) if (s.proc.exitCode === null) s.proc.kill('SIGTERM');
}
console.log(`seisplotjs: ${passed} passed, ${failed} failed${skipped ? `, ${skipped} skipped` : ''}`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
