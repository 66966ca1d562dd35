#!/usr/bin/env bash
# Checks that run after the ordinary test suite (`npm test`):
#
# 1. Every C++ test (the GoogleTest binary and the fuzz corpus replays) built
#    with AddressSanitizer and UndefinedBehaviorSanitizer in build-asan, with
#    LeakSanitizer on where it can run (it cannot under ptrace).
# 2. A short libFuzzer run of each fuzz target, all four at once
#    (BINDELTA_FUZZ_SECONDS each, 60 by default; 0 skips them).
#
# Exits non-zero when a test fails or a fuzz target finds a crash, a leak, a
# hang or a sanitizer report; the input is kept in build-fuzz/artifacts/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/.."

seconds=${BINDELTA_FUZZ_SECONDS:-60}
jobs=${BINDELTA_JOBS:-8}

leaks=1
cat > /tmp/bindelta-lsan-probe.$$.c <<'PROBE'
int main(void) { return 0; }
PROBE
if cc -fsanitize=address /tmp/bindelta-lsan-probe.$$.c -o /tmp/bindelta-lsan-probe.$$ 2>/dev/null &&
   ! ASAN_OPTIONS=detect_leaks=1 /tmp/bindelta-lsan-probe.$$ >/dev/null 2>&1; then
  echo "LeakSanitizer cannot run here; leaks are not checked" >&2
  leaks=0
fi
rm -f /tmp/bindelta-lsan-probe.$$ /tmp/bindelta-lsan-probe.$$.c

echo "== C++ tests under AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer"
start=$SECONDS
cmake -S . -B build-asan -G Ninja -DBINDELTA_ADDON=OFF -DBINDELTA_TESTS=ON -DBINDELTA_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs" >/dev/null
ASAN_OPTIONS=detect_leaks=$leaks:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j4
echo "sanitizer build and tests: $((SECONDS - start)) s"

if [ "$seconds" -gt 0 ]; then
  echo "== fuzz targets, $seconds s each"
  start=$SECONDS
  pids=()
  for target in apply_fuzz decode_apply_fuzz roundtrip_fuzz format2_fuzz; do
    mkdir -p build-fuzz/logs
    "$here/fuzz/run.sh" "$target" "$seconds" >"build-fuzz/logs/$target.log" 2>&1 &
    pids+=($!)
  done
  failed=0
  i=0
  for target in apply_fuzz decode_apply_fuzz roundtrip_fuzz format2_fuzz; do
    if wait "${pids[$i]}"; then
      echo "$target: $(grep -E '^#[0-9]+' "build-fuzz/logs/$target.log" | tail -1)"
    else
      echo "$target FAILED:" >&2
      tail -n 60 "build-fuzz/logs/$target.log" >&2
      failed=1
    fi
    i=$((i + 1))
  done
  echo "fuzz build and runs: $((SECONDS - start)) s"
  [ "$failed" -eq 0 ]
fi
