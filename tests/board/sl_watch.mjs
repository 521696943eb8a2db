// The guest's tarvik-seedlink watched from the host during a power-cut run:
// seisplotjs (a SeedLink client written elsewhere) receives the live BH1
// stream through the forwarded port and appends one line per record to
// --log as it arrives: the host's time of arrival and the record's first
// and last sample times, all in milliseconds since the epoch. It runs
// until it is stopped, or --timeout seconds.
//   node sl_watch.mjs --node-modules DIR --url ws://127.0.0.1:PORT/seedlink --log FILE [--timeout SEC]
import fs from 'node:fs';
import { seisplotjs } from '../seedlink/seisplotjs_node.mjs';

const args = { timeout: '600' };
for (let i = 2; i < process.argv.length; i += 2)
    args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const { sp } = await seisplotjs(args['node-modules']);
const fd = fs.openSync(args.log, 'a');
setTimeout(() => process.exit(0), Number(args.timeout) * 1000);
const conn = new sp.seedlink.SeedlinkConnection(args.url, ['STATION TARV XX', 'SELECT 00BH1.D'], (p) => {
    const h = p.miniseed.header;
    const first = h.startTime.toMillis();
    const last = first + Math.round(1000 * (h.numSamples - 1) / h.sampleRate);
    fs.writeSync(fd, `${Date.now()} ${first} ${last}\n`);
}, (err) => {
    fs.writeSync(fd, `# error ${err && err.message ? err.message : err}\n`);
    process.exit(1);
});
conn.connect();
