'use strict';
// What watches a long operation from JavaScript: its promise, its
// AbortSignal, its onProgress callback, and the process's "exit" event.
//
// `runTask(native, task, values, start)` makes the promise of one task.
// `task` names its phases (`phases`, by the native phase numbers) and says
// whether it `writes` an output; `values` is what lib/options.js read (`signal`, `onProgress`); `start`
// queues the native task as start(report, done) and returns its cancel
// function: the native side calls report(phase, done, total) at most about
// ten times a second and once more at each phase's end, then done(error,
// value, aborted) once, and neither after cancel() has returned true (the
// task was still waiting for a thread and will never run).
//
// `startTask(native, task, values, start)` does the same and returns
// `{ promise, stop }`: stop() stops the task as an abort of its signal
// would (a task still waiting for a thread rejects at once with the
// AbortError; a running one ends as its operation gives up), and does
// nothing once the task has settled or when it never started.
//
// Everything of the caller's that runs here is guarded: what the signal's
// `aborted` and `reason` getters, its addEventListener or onProgress throw
// rejects the call's promise with the value thrown, and nothing else
// happens. A throw of onProgress stops the task; but a diff or a patch
// whose output is in place by then resolves all the same (a rejected call
// never leaves a new target behind), while a verification, which writes
// nothing, rejects with it wherever it came.

// The AbortError of a stopped task, with the signal's reason as its cause
// (reading it may throw).
function abortError(signal) {
  const error = new Error('The operation was aborted');
  error.code = 'ABORT_ERR';
  error.name = 'AbortError';
  if (signal !== undefined) error.cause = signal.reason;
  return error;
}

// process.exit runs no clean-up hook of the native module: on "exit" it
// stops the tasks of this environment and waits until none runs, so that no
// temporary file is left. (A worker's terminate is seen natively.)
let exitHooked = false;
function hookExit(native) {
  if (exitHooked) return;
  exitHooked = true;
  try {
    process.on('exit', function bindeltaExit() { native.stopTasks(); });
  } catch {
    // A process object without listeners: nothing to hook.
  }
}

function runTask(native, task, values, start) {
  return startTask(native, task, values, start).promise;
}

function startTask(native, task, values, start) {
  const { phases, writes } = task;
  const { signal, onProgress } = values;
  let resolve;
  let reject;
  const promise = new Promise((yes, no) => { resolve = yes; reject = no; });
  const rejectWith = (make) => {
    try {
      reject(make());
    } catch (err) {
      reject(err);
    }
  };

  // An aborted signal: rejected at once, nothing started.
  try {
    if (signal !== undefined && signal.aborted === true) {
      rejectWith(() => abortError(signal));
      return { promise, stop: () => {} };
    }
  } catch (err) {
    reject(err);
    return { promise, stop: () => {} };
  }
  hookExit(native);

  let cancel = null;
  let thrown = null;  // { value } once onProgress has thrown
  const onAbort = () => {
    if (cancel !== null && cancel()) {
      // Still waiting for a thread: it never runs, and rejects now.
      unlisten();
      rejectWith(() => abortError(signal));
    }
  };
  const unlisten = () => {
    if (signal === undefined) return;
    try {
      signal.removeEventListener('abort', onAbort);
    } catch {
      // The listener goes with the signal.
    }
  };
  const report = onProgress === undefined ? undefined : (phase, done, total) => {
    if (thrown !== null) return;
    try {
      onProgress({ phase: phases[phase], done, total });
    } catch (err) {
      thrown = { value: err };
      cancel();
    }
  };
  const done = (error, value, aborted) => {
    unlisten();
    if (thrown !== null && (error !== undefined || !writes)) {
      reject(thrown.value);
    } else if (error !== undefined && aborted) {
      rejectWith(() => abortError(signal));
    } else if (error !== undefined) {
      reject(error);
    } else {
      resolve(value);
    }
  };

  if (signal !== undefined) {
    try {
      signal.addEventListener('abort', onAbort, { once: true });
    } catch (err) {
      reject(err);
      return { promise, stop: () => {} };
    }
  }
  try {
    cancel = start(report, done);
  } catch (err) {
    // The native side could not queue the task: the call throws, as it did
    // before any promise existed.
    unlisten();
    throw err;
  }
  return { promise, stop: onAbort };
}

module.exports = { runTask, startTask, abortError };
