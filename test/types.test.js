'use strict';

// The TypeScript declarations: a correct usage file compiles under --strict,
// each deliberate mistake in a second file is rejected on its own line, and
// the declared exports are the ones the module really has.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.join(__dirname, '..');
const TSC = path.join(ROOT, 'node_modules', 'typescript', 'bin', 'tsc');

// The files import 'bindelta' by name, which resolves through the package's
// own "exports" map, as it would in a user's project, with Node's own
// declarations loaded as a Node project loads them (createPatchStream
// returns a stream.Writable).
function tsc(file) {
  const result = spawnSync(process.execPath, [
    TSC, '--strict', '--noEmit', '--pretty', 'false', '--types', 'node',
    '--module', 'nodenext', '--moduleResolution', 'nodenext',
    path.join('test', 'types', file),
  ], { cwd: ROOT, encoding: 'utf8' });
  if (result.error) throw result.error;
  return result;
}

test('the usage file compiles with --strict', () => {
  const r = tsc('usage.ts');
  assert.equal(r.status, 0, r.stdout + r.stderr);
});

test('each wrong call fails to compile, with the expected error on its line', () => {
  const source = fs.readFileSync(path.join(__dirname, 'types', 'wrong.ts'), 'utf8').split('\n');
  const expected = new Map();
  source.forEach((line, i) => {
    const m = /\/\/ @error (TS\d+)$/.exec(line);
    if (m) expected.set(i + 1, m[1]);
  });
  assert.ok(expected.size > 0);

  const r = tsc('wrong.ts');
  assert.notEqual(r.status, 0, 'wrong.ts compiled');
  const reported = new Map();
  for (const m of r.stdout.matchAll(/^test[\\/]types[\\/]wrong\.ts\((\d+),\d+\): error (TS\d+)/gm)) {
    reported.set(Number(m[1]), m[2]);
  }
  for (const [line, code] of expected) {
    assert.equal(reported.get(line), code, `line ${line}: ${source[line - 1].trim()}\n${r.stdout}`);
  }
  for (const line of reported.keys()) {
    assert.ok(expected.has(line), `unexpected error on line ${line}\n${r.stdout}`);
  }
});

test('the declarations name exactly the exports of the module', () => {
  const dts = fs.readFileSync(path.join(ROOT, 'index.d.ts'), 'utf8');
  // (A function with overloads is declared once for each.)
  const declared = new Set([...dts.matchAll(/^export declare (?:function|const) (\w+)/gm)].map((m) => m[1]));
  assert.deepEqual([...declared].sort(), Object.keys(require('..')).sort());
});
