'use strict';
// The surface every export shares: the exports object, argument conversion
// and the shape of errors.
const test = require('node:test');
const assert = require('node:assert/strict');
const bindelta = require('..');

const FUNCTIONS = [
  'diffSync', 'patchSync', 'verifyPatchSync', 'getPatchInfoSync', 'getFileSizeSync',
  'checkFileAccessSync', 'getCompressionRatioSync', 'diff', 'patch', 'verifyPatch',
];
const CLASSES = ['DiffTask', 'PatchTask', 'VerifyPatchTask'];
const BUFFER_FUNCTIONS = ['diffBuffersSync', 'patchBuffersSync', 'diffBuffers', 'patchBuffers'];
// The native half of createPatchStream is on the exports object but hidden.
const HIDDEN = ['startPatchStream'];
const LEAD = 'Failed to convert JavaScript value `';
const TAIL = '` into a UTF-8 string';

test('exports the ten functions in table order, then the three classes, the four buffer calls and createPatchStream', () => {
  const keys = Object.keys(bindelta);
  assert.deepEqual(keys.slice(0, 10), FUNCTIONS);
  assert.deepEqual([...keys.slice(10, 13)].sort(), [...CLASSES].sort());
  assert.deepEqual(keys.slice(13), [...BUFFER_FUNCTIONS, 'createPatchStream']);
  for (const name of [...FUNCTIONS, ...CLASSES, ...BUFFER_FUNCTIONS, 'createPatchStream']) {
    assert.equal(typeof bindelta[name], 'function');
    assert.equal(bindelta[name].name, name);
  }
  for (const name of HIDDEN) assert.equal(Object.getOwnPropertyDescriptor(bindelta, name).enumerable, false);
});

test('the task classes cannot be constructed', () => {
  for (const name of CLASSES) {
    assert.throws(() => new bindelta[name](), (e) => {
      assert.equal(e.message, 'Class contains no `constructor`, can not new it!');
      assert.equal('code' in e, false);
      return true;
    });
  }
});

test('non-string arguments are described in the StringExpected message', () => {
  function f() {}
  const cases = [
    [undefined, 'Undefined'],
    [null, 'Null'],
    [42, 'Number 42 '],
    [true, 'Boolean true '],
    [[1, 2], 'Object [1,2]'],
    [{ a: 'x' }, 'Object {"a":"x"}'],
    [f, 'function f(..) '],
    [Symbol('s'), 'Symbol'],
    [10n, 'Unknown'],
  ];
  for (const [value, description] of cases) {
    assert.throws(() => bindelta.getFileSizeSync(value), (e) => {
      assert.equal(e.code, 'StringExpected');
      assert.equal(e.message, LEAD + description + TAIL);
      assert.equal(e.name, 'Error');
      return true;
    }, description);
  }
  // An unnamed arrow function written inline in the call.
  assert.throws(() => bindelta.getFileSizeSync(() => 1),
    { code: 'StringExpected', message: LEAD + 'function anonymous(..) ' + TAIL });
});

test('arguments are converted in order; missing ones are undefined, extra ones ignored', () => {
  assert.throws(() => bindelta.diffSync('a', 'b'),
    { code: 'StringExpected', message: LEAD + 'Undefined' + TAIL });
  assert.throws(() => bindelta.diffSync(1, true, 'c'),
    { code: 'StringExpected', message: LEAD + 'Number 1 ' + TAIL });
  assert.throws(() => bindelta.diffSync('a', 'b', 3),
    { code: 'StringExpected', message: LEAD + 'Number 3 ' + TAIL });
  // The fourth argument is not looked at: the call fails on the missing file.
  assert.throws(() => bindelta.diffSync('/nonexistent/a', 'b', 'c', 42),
    { code: 'GenericFailure', message: 'Old file not found: /nonexistent/a' });
  assert.equal(bindelta.getFileSizeSync(__filename, 42), require('node:fs').statSync(__filename).size);
});

test('exceptions thrown while describing an argument reach the caller unchanged', () => {
  const cyclic = {};
  cyclic.self = cyclic;
  let thrown;
  try { JSON.stringify(cyclic); } catch (e) { thrown = e; }
  assert.throws(() => bindelta.getFileSizeSync(cyclic), (e) => {
    assert.ok(e instanceof TypeError);
    assert.equal(e.message, thrown.message);
    assert.equal('code' in e, false);
    return true;
  });

  const marker = new RangeError('from toJSON');
  assert.throws(() => bindelta.getFileSizeSync({ toJSON() { throw marker; } }), (e) => e === marker);

  // A thrown value that is not an Error becomes a GenericFailure with its text.
  assert.throws(() => bindelta.getFileSizeSync({ toJSON() { throw 'plain text'; } }),
    (e) => e instanceof Error && e.code === 'GenericFailure' && e.message === 'plain text');

  const fromGetter = new Error('name getter');
  const fn = function g() {};
  Object.defineProperty(fn, 'name', { get() { throw fromGetter; } });
  assert.throws(() => bindelta.getFileSizeSync(fn), (e) => e === fromGetter);

  assert.throws(() => bindelta.getFileSizeSync({ big: 1n }), (e) => e instanceof TypeError);
});

test('the promise-returning functions throw synchronously on bad arguments', () => {
  for (const name of ['diff', 'patch', 'verifyPatch']) {
    let returned;
    assert.throws(() => { returned = bindelta[name](42, 'b', 'c'); },
      { code: 'StringExpected', message: LEAD + 'Number 42 ' + TAIL });
    assert.equal(returned, undefined);
  }
});

test('strings arrive as UTF-8, unpaired surrogates as the host renders them', () => {
  // The missing-file message carries the path exactly as received.
  const name = '/nonexistent/ünïcødé-文件';
  assert.throws(() => bindelta.diffSync(name, 'b', 'c'), { message: 'Old file not found: ' + name });
  assert.throws(() => bindelta.diffSync('/nonexistent/\ud800x', 'b', 'c'),
    { message: 'Old file not found: /nonexistent/\ufffdx' });
});
