#!/usr/bin/env bash
# Every test there is, as CI runs it (`npm run test:all`):
#
# 1. the set-up's development group (Clang with libFuzzer's runtime, Ninja,
#    the aarch64 cross compiler and arm64 zstd, qemu-user, an arm64 Node.js),
#    installed where missing;
# 2. `npm test`: the C++ tests through CTest and the JavaScript tests;
# 3. the C++ fault table again as user nobody (it needs no privileges);
# 4. the sanitizer build and the fuzz targets' smoke run;
# 5. the aarch64 checks (the engines compile for it; the packed tarball's
#    linux-arm64 binary passes its tests under qemu-user);
# 6. the benchmark's quick mode, which only shows that it still runs.
set -euo pipefail
cd "$(dirname "$0")/.."

node scripts/setup.js --dev
npm test
bash tests/faults-as-nobody.sh
bash tests/reliability.sh
bash scripts/check-aarch64.sh
npm run bench:quick
