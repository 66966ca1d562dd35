#!/usr/bin/env bash
# The aarch64 checks, on an x86-64 machine:
#
# 1. The engines (src/common, src/diff, src/patch, src/io) and the operations
#    (src/ops) compile for aarch64 Linux with warnings as errors (object code,
#    no linking), so that what would stop the module from building there
#    shows up here too.
# 2. `npm pack` puts a cross-built linux-arm64 prebuilt binary into the
#    tarball; the tarball is installed into an empty project, and the
#    JavaScript tests that exercise the binary (round trips on the fixtures,
#    the errors, the async tasks and worker threads, the argument
#    conversions) run there with an arm64 Node.js under qemu-user.
#
# `npm run setup -- --dev` installs what this needs: Debian's
# g++-aarch64-linux-gnu, libc6-arm64-cross, libstdc++6-arm64-cross,
# libzstd-dev:arm64 and qemu-user, and the arm64 Node.js in build-arm64-node/.
set -euo pipefail
cd "$(dirname "$0")/.."

cxx=${AARCH64_CXX:-aarch64-linux-gnu-g++}
if ! command -v "$cxx" >/dev/null; then
  echo "check-aarch64: $cxx not found (apt-get install g++-aarch64-linux-gnu)" >&2
  exit 1
fi
# Only the zstd headers of the host, not the rest of /usr/include.
zstd_include=$(mktemp -d)
trap 'rm -rf "$zstd_include"' EXIT
for header in zstd.h zstd_errors.h; do
  [ -f "/usr/include/$header" ] && ln -s "/usr/include/$header" "$zstd_include/$header"
done
status=0
for file in src/common/*.cpp src/diff/*.cpp src/patch/*.cpp src/io/*.cpp src/ops/*.cpp; do
  if ! "$cxx" -std=c++20 -O2 -Wall -Wextra -Wpedantic -Werror -c -o /dev/null -Isrc -I"$zstd_include" "$file"; then
    echo "check-aarch64: $file does not compile for aarch64" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] || exit "$status"
echo "check-aarch64: every engine and operation source compiles for aarch64"

node_arm64=$(node -p "require('./scripts/prerequisites').AARCH64.node")
sysroot=$(node -p "require('./scripts/prerequisites').AARCH64.sysroot")
for need in "$node_arm64" "$(command -v qemu-aarch64 || echo qemu-aarch64)"; do
  if [ ! -x "$need" ]; then
    echo "check-aarch64: $need not found (npm run setup -- --dev installs it)" >&2
    exit 1
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$zstd_include" "$work"' EXIT
npm pack --silent --pack-destination "$work" >/dev/null
tarball=$(echo "$work"/bindelta-*.tgz)
binary=prebuilds/linux-arm64/bindelta.napi.glibc.node
if ! tar -tzf "$tarball" | grep -x "package/$binary" >/dev/null; then
  echo "check-aarch64: $binary is not in the packed tarball" >&2
  exit 1
fi
mkdir "$work/app"
echo '{ "name": "app", "private": true }' >"$work/app/package.json"
(cd "$work/app" && npm install --silent --prefer-offline --no-audit --no-fund "$tarball")
installed="$work/app/node_modules/bindelta"
cp -r test "$installed/test"
# qemu-aarch64 -L makes the cross runtimes the arm64 root; LD_LIBRARY_PATH
# keeps the dynamic loader on them when Debian's arm64 multiarch C library
# (which libzstd-dev:arm64 brings) is installed too, since a loader and a C
# library of two different builds do not work together.
run_arm64() {
  qemu-aarch64 -L "$sysroot" -E LD_LIBRARY_PATH="$sysroot/lib" "$node_arm64" "$@"
}
loaded=$(cd "$installed" && run_arm64 -p "require('.'); process.arch + ' ' + require('node-gyp-build').path('.')")
echo "check-aarch64: under qemu, Node.js $(run_arm64 -p process.version) on $loaded"
[ "$loaded" = "arm64 $(realpath "$installed")/$binary" ] || { echo "check-aarch64: not the arm64 prebuilt binary" >&2; exit 1; }
# Each file runs in the one emulated process (node --test would start
# children of its own, which the kernel cannot run without binfmt_misc).
for file in operations async module; do
  echo "check-aarch64: test/$file.test.js on linux-arm64 under qemu"
  (cd "$installed" && run_arm64 "test/$file.test.js")
done
