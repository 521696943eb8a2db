// seisplotjs under Node, from an installed node_modules folder: its bundle
// defines web components when it loads and Node has no DOM, so empty
// stand-ins let it load (the seedlink and miniseed modules use none), and
// Node 20 has no WebSocket of its own, which seisplotjs takes from the
// global scope.
//   const { sp, load } = await seisplotjs(nodeModulesDir);
import { createRequire } from 'node:module';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

export async function seisplotjs(nodeModules) {
    const require = createRequire(path.join(nodeModules, 'x.js'));
    const load = async (name) => import(pathToFileURL(require.resolve(name)).href);
    for (const n of ['HTMLElement', 'HTMLDivElement', 'HTMLInputElement', 'HTMLSelectElement',
                     'HTMLButtonElement', 'HTMLTableElement', 'HTMLCanvasElement', 'SVGElement'])
        globalThis[n] ??= class {};
    globalThis.customElements ??= { define() {}, get() { return undefined; } };
    const sp = await load('seisplotjs');
    globalThis.WebSocket = (await load('ws')).default;
    return { sp, load };
}
