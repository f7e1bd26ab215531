#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test (unit and end to end).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
# The kernel-client tests' guest image, once per machine (kept in /var/tmp).
bash tests/e2e/kvm_lib.sh --build-image
ctest --test-dir build --output-on-failure -j4
