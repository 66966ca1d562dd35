#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs one target for a given time.
#
#   run.sh TARGET SECONDS [libFuzzer options...]   (this script, from any directory)
#
# TARGET is apply_fuzz, decode_apply_fuzz, roundtrip_fuzz or format2_fuzz. The saved seeds
# in corpus/TARGET beside this script are read; inputs the run finds are written to
# BUILD/corpus/TARGET, so the tree stays as it is. A crashing input is kept
# as BUILD/artifacts/TARGET/crash-* (or leak-*, timeout-*, oom-*) and the
# script exits non-zero. BUILD is build-fuzz in the repository, or
# $BINDELTA_FUZZ_BUILD. Several runs may start at once: the build is
# serialised.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 TARGET SECONDS [libFuzzer options...]" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2
case $target in
  apply_fuzz|decode_apply_fuzz|roundtrip_fuzz|format2_fuzz) ;;
  *) echo "unknown target: $target" >&2; exit 2 ;;
esac

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BINDELTA_FUZZ_BUILD:-$root/build-fuzz}
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g"

mkdir -p "$build"
(
  flock 9
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
      -DBINDELTA_ADDON=OFF -DBINDELTA_TESTS=ON -DBINDELTA_LIBFUZZER=ON >/dev/null
  fi
  cmake --build "$build" -j4 --target apply_fuzz decode_apply_fuzz roundtrip_fuzz format2_fuzz
) 9>"$build/.build.lock"

work=$build/corpus/$target
artifacts=$build/artifacts/$target
mkdir -p "$work" "$artifacts"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# -timeout: an input that takes more than 10 s counts as a hang.
# The build tree mirrors the source tree.
exec "$build/${here#"$root"/}/$target" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$artifacts/" "$@" "$work" "$here/corpus/$target"
