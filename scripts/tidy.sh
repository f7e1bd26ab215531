#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) over the server's sources, the tools, the
# tests and the benchmarks, with the compile commands of a build directory,
# and fails on any warning it prints (each warning is then listed once, with
# its place). tests/ and bench/ have a narrower set of their own
# (tests/.clang-tidy, bench/.clang-tidy say which checks and why).
#   scripts/tidy.sh [BUILD_DIR]     (default: build; configure it first)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))
if [[ ! -f $build/compile_commands.json ]]; then
  echo "tidy: no $build/compile_commands.json: configure $build with cmake first" >&2
  exit 2
fi
# The files are a pattern on the paths of compile_commands.json: the
# libraries' sources, tools/, tests/ and bench/, not generated files.
log=$build/tidy.log
status=0
run-clang-tidy -p "$build" -j "$jobs" -quiet \
  "^$PWD/(platform|rpc|fs|identity|export_lock|nfs|host|tools|tests|bench)/" >"$log" 2>&1 || status=$?
found=$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '^/[^ ]+:[0-9]+:[0-9]+: (warning|error):' | sort -u || true)
if [[ -n $found ]]; then
  sed "s|^$PWD/||" <<<"$found"
  echo "tidy: $(wc -l <<<"$found") finding(s); the whole output is in $log" >&2
  exit 1
fi
if (( status != 0 )); then
  tail -20 "$log"
  exit "$status"
fi
echo "tidy: no findings"
