'use strict';

// The progress bar of diff, patch and verify, drawn on standard error from the
// { phase, done, total } reports the module's onProgress callback receives.
// cli-progress draws it: redrawn in place at most 10 times a second on a
// terminal and erased at the end; elsewhere (--progress on a pipe or file) one
// plain line a second.

const cliProgress = require('cli-progress');
const { formatSize, formatClock } = require('./format');

const FORMAT = '{phase} [{bar}] {percentage}% {done} / {all}  {rate}  {left}';
const REDRAWS_PER_SECOND = 10;
const LINE_INTERVAL_MS = 1000;

class ProgressBar {
  constructor(stream) {
    this.stream = stream;
    this.bar = null;
    this.phase = null;
    // When the current phase began: the time of the last report of the phase
    // before it, or of the bar's creation.
    this.phaseBegin = performance.now();
    this.lastReport = this.phaseBegin;
    // Once stopped, the bar stays away: a report that was already on its way
    // when a signal stopped the bar would otherwise draw a new one, whose
    // timer nothing stops and which keeps the process alive.
    this.stopped = false;
  }

  report({ phase, done, total }) {
    if (this.stopped) return;
    const now = performance.now();
    const newPhase = phase !== this.phase;
    if (newPhase) {
      this.phase = phase;
      this.phaseBegin = this.lastReport;
    }
    this.lastReport = now;
    const seconds = (now - this.phaseBegin) / 1000;
    const rate = seconds > 0 ? done / seconds : 0;
    const payload = {
      phase: phase.padEnd(6),
      done: formatSize(done, true),
      all: formatSize(total, true),
      rate: rate > 0 ? `${formatSize(Math.round(rate), true)}/s` : '',
      left: rate > 0 ? `${formatClock((total - done) / rate)} left` : '',
    };
    if (this.bar === null) {
      this.bar = new cliProgress.SingleBar({
        stream: this.stream,
        format: FORMAT,
        barsize: 20,
        fps: REDRAWS_PER_SECOND,
        noTTYOutput: true,
        notTTYSchedule: LINE_INTERVAL_MS,
        clearOnComplete: true,
        // Lines are cut at the terminal's width rather than wrapping being
        // switched off, so that no terminal mode is left to restore.
        linewrap: true,
        // Signals are the command's own business.
        gracefulExit: false,
      });
      this.bar.start(total, done, payload);
    } else {
      this.bar.setTotal(total);
      this.bar.update(done, payload);
      // Away from a terminal, where a line is written only once a second, each
      // phase also gets a line as it begins. A phase's end is drawn at once
      // everywhere: a short phase may begin and end between two redraws.
      if ((newPhase && !this.stream.isTTY) || done === total) this.bar.render();
    }
  }

  // Erases the bar on a terminal (ends its last line elsewhere) for good:
  // later reports draw nothing. Safe to call more than once, and before any
  // report.
  stop() {
    this.stopped = true;
    if (this.bar !== null) {
      this.bar.stop();
      this.bar = null;
    }
  }
}

module.exports = { ProgressBar };
