#!/bin/bash
# The crash test at full size: tests/e2e/test_crash_points.sh with 200 crash
# points (SIGKILL at random moments of the mixed workload), each restart
# checked against the last 20 runs and a last check against all of them.
# CI runs the same test with 12 points from a fixed seed.
#   bash bench/crash_points.sh [POINTS [SEED]]   (as root, after building)
cd "$(dirname "$0")/.."
ZR_CRASH_POINTS=${1:-200} ZR_CRASH_SEED=${2:-27} ZR_CRASH_RECENT=20 ZR_E2E_TIMEOUT=3000 \
  exec bash tests/e2e/test_crash_points.sh "${ZR_BUILD_DIR:-build}/zrwinsvr"
