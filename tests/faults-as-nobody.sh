#!/usr/bin/env bash
# Runs the fault table of the C++ tests (Table/FileFaults*) as user nobody,
# to show that it needs no privileges: no root, no mount namespace. The test
# binary is copied into a directory nobody may enter but not list, and runs
# from /tmp. Needs a build of the tests (`npm test` makes build/). As any
# user but root there is nobody to become, and the run is skipped.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
binary="$here/../build/tests/bindelta_tests"

if [ "$(id -u)" != 0 ]; then
  echo "faults-as-nobody: not root, so the table already ran unprivileged in ctest; skipped"
  exit 0
fi
if ! command -v setpriv >/dev/null || ! id nobody >/dev/null 2>&1; then
  echo "faults-as-nobody: needs setpriv and the user nobody; skipped"
  exit 0
fi
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
chmod 0711 "$dir"
cp "$binary" "$dir/bindelta_tests"
chmod 0755 "$dir/bindelta_tests"
cd /tmp
setpriv --reuid=65534 --regid=65534 --clear-groups "$dir/bindelta_tests" --gtest_filter='Table/FileFaults*' --gtest_brief=1
echo "faults-as-nobody: the fault table passed as user nobody (uid 65534)"
