#!/usr/bin/env bash
# Compiles the engines (src/common, src/diff, src/patch, src/io) and the
# operations (src/ops) for aarch64 Linux, to object code but without
# linking: what would stop
# the module from building there shows up on an x86-64 machine too. Needs
# Debian's g++-aarch64-linux-gnu (and the zstd headers, which are the same
# for every architecture).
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
[ "$status" -eq 0 ] && echo "check-aarch64: every engine and operation source compiles for aarch64"
exit "$status"
