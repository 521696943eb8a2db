// seisplotjs, a SeedLink client written elsewhere, against tarvik-seedlink
// over WebSocket: the samples it decodes must equal `tarvik-data dump` of
// the same high files, live and from a time window.
//   node seisplotjs_test.mjs --node-modules DIR --server BIN --data-tool BIN
//                            --fixture-gen BIN --work DIR

import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const args = {};
for (let i = 2; i < process.argv.length; i += 2)
    args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

const require = createRequire(path.join(args['node-modules'], 'x.js'));
// The bundle defines its web components when it loads, and Node has no DOM:
// empty stand-ins let it load. The seedlink and miniseed modules use none.
for (const n of ['HTMLElement', 'HTMLDivElement', 'HTMLInputElement', 'HTMLSelectElement',
                 'HTMLButtonElement', 'HTMLTableElement', 'HTMLCanvasElement', 'SVGElement'])
    globalThis[n] ??= class {};
globalThis.customElements ??= { define() {}, get() { return undefined; } };
const sp = await import(pathToFileURL(require.resolve('seisplotjs')).href);
const WebSocket = (await import(pathToFileURL(require.resolve('ws')).href)).default;
const { DateTime } = await import(pathToFileURL(require.resolve('luxon')).href);
// Node 20 has no WebSocket of its own; seisplotjs takes the global one.
globalThis.WebSocket = WebSocket;

const CHANNELS = ['BH1', 'BH2', 'BH3', 'BHU', 'BHV', 'BHW'];
const REC = 14 + 18 * 50; // bytes of a 50 Hz high record
let passed = 0, failed = 0;
function check(ok, what) {
    if (ok) { passed++; console.log(`ok: ${what}`); }
    else { failed++; console.log(`FAILED: ${what}`); }
}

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
async function startServer(data, state) {
    const proc = spawn(args.server, ['--listen', '127.0.0.1:0', '--data', data, '--state', state,
                                     '--flush', '1'], { stdio: ['ignore', 'ignore', 'pipe'] });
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
const server = await startServer(path.join(work, 'data'), path.join(work, 'state'));
const { port, url } = server;

// Receives through seisplotjs until every channel has n samples.
function receive(url, commands, dataCommand, n) {
    return new Promise((resolve, reject) => {
        const got = new Map(CHANNELS.map((c) => [c, []]));
        const seqs = [];
        let conn = null;
        const timer = setTimeout(() => {
            conn.close();
            reject(new Error(`timed out: ${[...got].map(([c, v]) => `${c} ${v.length}`).join(', ')}`));
        }, 120000);
        conn = new sp.seedlink.SeedlinkConnection(url, commands, (packet) => {
            const h = packet.miniseed.header;
            seqs.push(packet.sequence);
            got.get(h.chanCode).push({ start: h.startTime, samples: Array.from(packet.miniseed.decompress()),
                                       locked: (h.ioClockFlags & 0x20) !== 0 });
            if ([...got.values()].every((v) => v.reduce((a, r) => a + r.samples.length, 0) >= n)) {
                clearTimeout(timer);
                conn.close();
                resolve({ got, seqs, conn });
            }
        }, (err) => { clearTimeout(timer); reject(err); });
        if (dataCommand) conn.command = dataCommand;
        conn.connect().then(() => { if (conn.webSocket) conn.protocol = conn.webSocket.protocol; });
        receive.last = conn;
    });
}

try {
    // Live: the next minute is appended while seisplotjs is connected. It
    // asks from number 1 on, the first record the fresh server will pack,
    // so that no record is missed however long the handshake takes.
    const live = receive(url, ['STATION TARV XX', 'SELECT 00BH?.D'], 'DATA 000001', 60 * 50);
    await new Promise((r) => setTimeout(r, 200));
    check(receive.last.protocol === 'SeedLink3.1' || receive.last.webSocket?.protocol === 'SeedLink3.1',
          'the WebSocket speaks the SeedLink3.1 subprotocol');
    for (let s = 120; s < 180; s += 10) {
        fs.appendFileSync(dataFile, source.subarray(s * REC, (s + 10) * REC));
        await new Promise((r) => setTimeout(r, 100));
    }
    const { got, seqs } = await live;
    check(seqs.every((q, i) => i === 0 || q === seqs[i - 1] + 1), 'sequence numbers go up by one');
    CHANNELS.forEach((c, ch) => {
        const v = got.get(c).flatMap((r) => r.samples).slice(0, 60 * 50);
        check(JSON.stringify(v) === JSON.stringify(expected(120, 60, ch)),
              `live ${c}: samples equal tarvik-data dump`);
        check(got.get(c)[0].start.toISO() === '2024-05-01T00:02:00.005Z', `live ${c}: first record's time`);
        check(got.get(c).every((r) => r.locked), `live ${c}: clock locked`);
    });

    // A time window from the files, older than the server's memory.
    const begin = DateTime.fromISO('2024-05-01T00:00:30Z', { zone: 'utc' });
    const win2 = await new Promise((resolve, reject) => {
        const v = [];
        const conn = new sp.seedlink.SeedlinkConnection(url, ['STATION TARV XX', 'SELECT 00BHW.D'], (p) => {
            v.push(...p.miniseed.decompress());
            if (v.length >= 60 * 50) { conn.close(); resolve(v); }
        }, reject);
        conn.setTimeCommand(begin);
        conn.connect();
        setTimeout(() => reject(new Error('time window timed out')), 120000);
    });
    check(JSON.stringify(win2.slice(0, 60 * 50)) === JSON.stringify(expected(30, 60, 5)),
          'time window BHW: samples equal tarvik-data dump');

    // HTTP paths other than the WebSocket one and the live view's are not found.
    const res = await fetch(`http://127.0.0.1:${port}/index.html`);
    check(res.status === 404, 'GET /index.html is 404');
} catch (e) {
    failed++;
    console.log(`FAILED: ${e.stack || e}\n${servers.map((s) => s.log).join('\n')}`);
} finally {
    for (const s of servers) if (s.proc.exitCode === null) s.proc.kill('SIGTERM');
}
console.log(`seisplotjs: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
