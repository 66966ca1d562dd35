'use strict';

// createPatchStream(oldPath, newPath[, options]): a Writable that takes a
// patch as it arrives and rebuilds NEW from OLD with it.
//
// lib/api.js reads the options and starts the task through lib/watch.js
// as patch() does; the native side (startPatchStream) starts a patch task
// that reads the patch from one end of a socket pair and hands over the
// other end, which
// is written here through a non-blocking net.Socket: the event loop waits
// for room in the socket, no thread waits in a write, and a task that reads
// slowly (or has not started yet, while the module's task threads are busy)
// holds every write back, so memory stays flat. The end of the stream shuts
// the socket down, which the task reads as the end of the patch; 'finish'
// comes once the task has placed the output. On any failure, and on
// destroy() or an abort before that, the task is stopped, and the stream
// reports its end ('error', 'close') only once the task is over, when the
// target is as it was and nothing of the work is left behind.

const fs = require('node:fs');
const net = require('node:net');
const { Writable } = require('node:stream');

// What the task settled with: null when it succeeded, else its error.
function outcomeOf(done) {
  return done.then(() => null, (err) => err);
}

class PatchStream extends Writable {
  // `channel`: { fd, done, stop }: the writing end's descriptor (undefined
  // when the task never started, as with an aborted signal: `done` has
  // rejected then), the task's promise, and the function that stops it.
  constructor(channel) {
    super();
    this._stopTask = channel.stop;
    this._socket = null;
    if (channel.fd !== undefined) {
      try {
        this._socket = new net.Socket({ fd: channel.fd, readable: false, writable: true });
      } catch (err) {
        // Nobody could ever end the patch: the task is stopped, the
        // descriptor closed.
        this._stopTask();
        fs.closeSync(channel.fd);
        outcomeOf(channel.done);
        throw err;
      }
      // A failed write into the socket means the task stopped reading: its
      // outcome says why, and is what the stream reports.
      this._socket.on('error', () => {});
    }
    this._outcome = outcomeOf(channel.done);
    this._taskOver = false;
    this._outcome.then((err) => {
      this._taskOver = true;
      if (this._socket !== null) this._socket.destroy();
      if (err !== null) this.destroy(err);
    });
  }

  _write(chunk, encoding, callback) {
    if (this._taskOver) {
      callback();
      return;
    }
    if (this._socket === null) {
      this._outcome.then((failure) => callback(failure));
      return;
    }
    this._socket.write(chunk, (err) => {
      if (err === undefined || err === null) callback();
      else this._outcome.then((failure) => callback(failure));
    });
  }

  _final(callback) {
    if (this._socket !== null) this._socket.end();
    this._outcome.then((failure) => callback(failure));
  }

  _destroy(err, callback) {
    if (!this._taskOver) this._stopTask();
    if (this._socket !== null) this._socket.destroy();
    this._outcome.then(() => callback(err));
  }
}

module.exports = { PatchStream };
