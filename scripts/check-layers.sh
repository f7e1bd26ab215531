#!/usr/bin/env bash
# Checks the layer order of the sources (README, "Layout"): prints every
# include that runs from a lower layer to a higher one, every library link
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
