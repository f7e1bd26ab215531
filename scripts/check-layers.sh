#!/usr/bin/env bash
# Checks the layer order of the sources (README, "Layout"): prints every
# include that runs from a lower layer to a higher one (between the layers,
# between platform's wings, and from a test folder), every library link
# that does, and every cycle among the libraries. Exits 1 when it printed
# anything, 0 when the order holds.
set -euo pipefail
cd "$(dirname "$0")/.."

# Bottom to top.
LAYERS=(platform rpc fs identity export_lock nfs host)

declare -A rank
for i in "${!LAYERS[@]}"; do rank[${LAYERS[$i]}]=$i; done

found=0

# Includes: a file of layer A may include "B/..." only when B is not above A.
# tools/ is a program beside the server: it may use any layer but host/.
while IFS=: read -r file line text; do
  from=${file%%/*}
  target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/' <<<"$text")
  to=${target%%/*}
  [[ -n ${rank[$to]:-} ]] || continue
  if [[ $from == tools ]]; then
    if [[ $to == host ]]; then
      echo "upward include: $file:$line -> $target (tools use no part of host)"
      found=1
    fi
    continue
  fi
  if (( ${rank[$to]} > ${rank[$from]} )); then
    echo "upward include: $file:$line -> $target ($from is below $to)"
    found=1
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "${LAYERS[@]}" tools \
           --include='*.h' --include='*.cpp' --include='*.c' || true)

# The wings of platform, bottom to top: system (registry, sync, event log,
# service host), security (SIDs, descriptors, file security, accounts,
# logons), files (the NT file system, which creates files with their
# security). A file of a wing may include the headers at platform's root
# and those of its own wing and the wings below; a file at the root only
# the root's.
WINGS=(system security files)
declare -A wing_rank
for i in "${!WINGS[@]}"; do wing_rank[${WINGS[$i]}]=$((i + 1)); done
wing_of() {  # platform/<wing>/x.h -> its rank, platform/x.h -> 0
  local rest=${1#platform/}
  if [[ $rest == */* ]]; then echo "${wing_rank[${rest%%/*}]:-99}"; else echo 0; fi
}
while IFS=: read -r file line text; do
  target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/' <<<"$text")
  [[ $target == platform/* ]] || continue
  from_rank=$(wing_of "$file")
  to_rank=$(wing_of "$target")
  if (( to_rank > from_rank )); then
    echo "upward include: $file:$line -> $target (platform's wings: ${WINGS[*]}, bottom to top)"
    found=1
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' platform \
           --include='*.h' --include='*.cpp' --include='*.c' || true)

# Test folders: tests/<layer>/ may include its layer and the layers below,
# the test support (tests/support/) and host, through which the fixtures
# start a whole server. The other folders (support, e2e, fuzz, lock_order)
# stand beside the layers. Tests that today reach a higher layer directly
# are listed here with why; the list only shrinks.
declare -A test_reaches=(
  [tests/rpc/transport_dispatch_test.cpp]="fs identity export_lock nfs"  # dispatch over every program
)
while IFS=: read -r file line text; do
  folder=${file#tests/}
  folder=${folder%%/*}
  [[ -n ${rank[$folder]:-} ]] || continue
  target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/' <<<"$text")
  to=${target%%/*}
  [[ -n ${rank[$to]:-} && $to != host ]] || continue
  (( ${rank[$to]} > ${rank[$folder]} )) || continue
  [[ " ${test_reaches[$file]:-} " == *" $to "* ]] && continue
  echo "upward include: $file:$line -> $target (a test of $folder reaches $to)"
  found=1
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' tests \
           --include='*.h' --include='*.cpp' --include='*.c' || true)

# Library links: zr_<layer> may link only the libraries of lower layers.
pairs=()
while read -r target rest; do
  [[ $target == zr_* ]] || continue
  from=${target#zr_}
  [[ -n ${rank[$from]:-} ]] || continue
  for dep in $rest; do
    [[ $dep == zr_* ]] || continue
    to=${dep#zr_}
    [[ -n ${rank[$to]:-} ]] || continue
    pairs+=("$target $dep")
    if (( ${rank[$to]} >= ${rank[$from]} )); then
      echo "upward link: $target -> $dep ($from is not above $to)"
      found=1
    fi
  done
done < <(tr '\n' ' ' <CMakeLists.txt | grep -oE 'target_link_libraries\([^)]*\)' |
         sed -E 's/^target_link_libraries\([[:space:]]*//; s/\)$//' || true)

# Library cycles, as tsort finds them (one line per loop it breaks).
if (( ${#pairs[@]} )); then
  cycles=$(printf '%s\n' "${pairs[@]}" | tsort 2>&1 >/dev/null |
           awk '/input contains a loop/ { if (c != "") print c; c = ""; next }
                /^tsort: / { sub(/^tsort: /, ""); c = c == "" ? $0 : c " " $0 }
                END { if (c != "") print c }' || true)
  if [[ -n $cycles ]]; then
    sed 's/^/library cycle: /' <<<"$cycles"
    found=1
  fi
fi

exit $found
