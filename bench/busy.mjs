// A CPU-bound load for the busy-host run of the benchmark.
//
// The load is one separate Node process holding N worker threads, each
// spinning in an empty loop, so it shares no process with anything measured.
// Its main thread stays idle on the IPC channel to the benchmark and exits as
// soon as that channel closes, which happens however the benchmark ends
// (normal end, error, signal, even SIGKILL); stop() ends it at once, and it is
// also called from process 'exit'. It ignores SIGINT, so a Ctrl-C at the
// terminal, which reaches the whole process group, leaves the benchmark to
// decide when the load ends.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';

const LOAD = new URL('./busy-load.cjs', import.meta.url).pathname;

// "half" or a whole number of busy loops; 0 means no load.
export function parseBusy(text) {
  if (text === 'half') return Math.max(1, Math.floor(os.availableParallelism() / 2));
  const n = Number(text);
  if (!/^\d+$/.test(text) || !Number.isSafeInteger(n)) {
    throw new Error(`--busy needs a whole number of busy loops or "half", got ${text}`);
  }
  return n;
}

// Whether a process is there and not a zombie. The benchmark's event loop
// is idle while it measures (the steps are synchronous), so a child that died
// meanwhile has not been reaped and only /proc tells.
function running(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat[stat.lastIndexOf(')') + 2] !== 'Z';
  } catch {
    return false;
  }
}

// Starts `count` (at least 1) busy loops and resolves once all of them run,
// to { pid, count, stop }; rejects if the load process fails to start. stop()
// says on stderr if the load had ended before it was called.
export function startBusy(count) {
  const child = spawn(process.execPath, [LOAD, String(count)], {
    stdio: ['ignore', 'ignore', 'inherit', 'ipc'],
  });
  let ready = false;
  let stopped = false;
  const stop = () => {
    if (stopped) return;
    stopped = true;
    process.removeListener('exit', stop);
    if (ready && !running(child.pid)) {
      process.stderr.write('the busy load had ended before the run did: not every figure was taken on a busy host\n');
    }
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    if (child.connected) child.disconnect();
  };
  process.on('exit', stop);
  return new Promise((resolve, reject) => {
    const fail = (why) => { stop(); reject(new Error(`the busy load did not start: ${why}`)); };
    child.once('error', (err) => fail(err.message));
    child.once('exit', (code, signal) => fail(`it exited with ${signal ?? `status ${code}`}`));
    child.once('message', () => {
      ready = true;
      child.removeAllListeners('exit');
      child.removeAllListeners('error');
      child.on('error', () => {});
      // Neither the process nor its channel keeps the benchmark alive.
      child.unref();
      child.channel?.unref();
      resolve({ pid: child.pid, count, stop });
    });
  });
}
