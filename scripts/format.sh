#!/usr/bin/env bash
# Applies .clang-format to every C and C++ file of the project (in place).
#   scripts/format.sh          format the whole tree
#   scripts/format.sh --check  list the files whose layout differs, fail if any
set -euo pipefail
cd "$(dirname "$0")/.."
mode=(-i)
if [[ "${1:-}" == "--check" ]]; then mode=(--dry-run -Werror); fi
# Tracked files only: build directories and generated files stay untouched.
git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' | xargs -0 -r clang-format --style=file "${mode[@]}"
