#!/usr/bin/env node
'use strict';
// Run before a build from source: when a piece the build needs is missing,
// say which one and the command that installs it, and exit 1 before CMake
// or cmake-js print anything of their own. Silent when all is there.
// `--test` checks for what the C++ tests need as well.
const { missing, packageManager, packagesFor, installCommand } = require('./prerequisites');

// What is missing and how to install it, for a line that says what cannot be done.
function report(items, cannot = 'build the native module from source') {
  const manager = packageManager();
  const names = items.map((p) => (p.note ? `${p.what} (${p.note})` : p.what));
  const lines = [`bindelta: cannot ${cannot}: missing ${names.join(', ')}.`];
  const fromNpm = items.filter((p) => p.npm);
  const installable = items.filter((p) => !p.npm && !(p.tooOld && p.note));
  const packages = packagesFor(installable, manager);
  if (installable.length && manager) {
    lines.push(`bindelta: install with: ${installCommand(packages, manager)}`);
  } else if (installable.length) {
    lines.push('bindelta: install with your package manager, for example ' +
      `\`${installCommand(packagesFor(installable, 'apt'), 'apt')}\` (Debian, Ubuntu) or ` +
      `\`${installCommand(packagesFor(installable, 'dnf'), 'dnf')}\` (Fedora).`);
  }
  for (const p of items.filter((item) => item.tooOld && item.note)) lines.push(`bindelta: install ${p.tooOld}.`);
  if (fromNpm.length) {
    lines.push(`bindelta: install with: npm install --save-dev ${fromNpm.flatMap((p) => p.npm).join(' ')}`);
  }
  return lines.join('\n');
}

if (require.main === module) {
  const tests = process.argv.includes('--test');
  const items = missing(tests ? ['build', 'test', 'npm'] : ['build', 'npm']);
  if (items.length) {
    console.error(report(items, tests ? 'build the tests' : undefined));
    process.exit(1);
  }
}

module.exports = { report };
