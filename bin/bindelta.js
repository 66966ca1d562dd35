#!/usr/bin/env node
'use strict';

// The bindelta command; lib/cli/ holds its parts.

const { main } = require('../lib/cli/main');

main(process.argv.slice(2)).then(
  (status) => { process.exitCode = status; },
  (err) => {
    process.stderr.write(`bindelta: internal error: ${err && err.stack ? err.stack : err}\n`);
    process.exitCode = 3;
  });
