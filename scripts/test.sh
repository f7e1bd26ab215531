#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test (unit and end to end).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
# The kernel-client tests' guest image, once per machine (kept in /var/tmp).
bash tests/e2e/kvm_lib.sh --build-image
# Connectathon (cthon04) for the kernel-client test kernel_cthon: its static
# programs, workload tarballs and guest image, once per machine (kept in
# /var/tmp/cthon; the runner lives beside the project in ../shared/cthon).
if [[ -z ${ZR_CTHON:-} ]]; then
  ZR_CTHON=/work/shared/cthon
  [[ -x $ZR_CTHON/build.sh ]] || ZR_CTHON=$(cd .. && pwd)/shared/cthon
fi
export ZR_CTHON
if [[ -x $ZR_CTHON/build.sh ]]; then
  bash "$ZR_CTHON/build.sh"
else
  echo "test.sh: no Connectathon runner at $ZR_CTHON; kernel_cthon will be skipped" >&2
fi
ctest --test-dir build --output-on-failure -j4
