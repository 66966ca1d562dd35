'use strict';
// The busy load of busy.mjs: COUNT worker threads of this same file, each
// spinning in an empty loop. The main thread sends "ready" over the IPC
// channel once all of them run, then stays idle and exits as soon as that
// channel closes; it ignores SIGINT. Started by busy.mjs's startBusy with an
// IPC channel:
//
//   node bench/busy-load.cjs COUNT
const { Worker, isMainThread } = require('node:worker_threads');

if (!isMainThread) {
  for (;;) {}
}
const count = Number(process.argv[2]);
process.on('disconnect', () => process.exit(0));
process.on('SIGINT', () => {});
let online = 0;
for (let i = 0; i < count; i++) {
  const w = new Worker(__filename);
  w.on('online', () => { if (++online === count) process.send('ready'); });
  w.on('error', (err) => { console.error(err); process.exit(1); });
}
