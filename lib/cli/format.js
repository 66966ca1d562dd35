'use strict';

// How figures are shown: plain numbers for scripts, units for a person at a
// terminal.

// Sizes in binary units (KiB, MiB, ...), or the plain byte count.
function formatSize(bytes, human) {
  if (!human) return String(bytes);
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  if (unit === 0) return `${value} B`;
  const digits = value >= 100 ? 0 : value >= 10 ? 1 : 2;
  return `${value.toFixed(digits)} ${units[unit]}`;
}

// Two significant digits at least, so that a tiny patch does not read as 0%.
function formatRatio(ratio, human) {
  if (!human) return String(ratio);
  if (ratio === 0) return '0%';
  if (ratio < 0.001) return '<0.001%';
  if (ratio < 1) return `${ratio.toPrecision(2)}%`;
  return `${ratio.toFixed(ratio < 10 ? 2 : 1)}%`;
}

function formatSeconds(seconds, human) {
  if (!human) return seconds.toFixed(3);
  if (seconds < 60) return `${seconds.toFixed(seconds < 10 ? 2 : 1)} s`;
  const minutes = Math.floor(seconds / 60);
  return `${minutes} min ${String(Math.floor(seconds - minutes * 60)).padStart(2, '0')} s`;
}

// A duration as a clock reads, for the time left: 0:07, 12:30, 1:02:03.
function formatClock(seconds) {
  const s = Math.max(0, Math.round(seconds));
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  const rest = String(s % 60).padStart(2, '0');
  return hours > 0 ? `${hours}:${String(minutes).padStart(2, '0')}:${rest}` : `${minutes}:${rest}`;
}

// "label  value" lines, the labels padded to one width.
function formatTable(rows) {
  const width = Math.max(...rows.map(([label]) => label.length));
  return rows.map(([label, value]) => `${label.padEnd(width)}  ${value}\n`).join('');
}

module.exports = { formatSize, formatRatio, formatSeconds, formatClock, formatTable };
