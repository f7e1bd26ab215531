#!/bin/bash
# Names NT cannot hold, seen from real clients. Files named a:b, x*y,
# trailing., ..., README beside readme, "hello.txt " beside hello.txt and
# ZRMAPTBL.IDX are stored under the names the name map gives them (placed
# by name_map_seed, then written by hand); over NFS 3 (nfs-ls, nfs-cat) and
# NFS 2 (nfs2_client on libnfs's raw calls) they are listed under the
# client's names, never a generated name or the index, and each reads back
# its own content; the index and the generated names cannot be reached by
# naming them, and a name NT would store without its trailing dot finds
# nothing. The capture holds no malformed packet.
#
# The second half creates, renames and removes such names over NFS 3 and
# NFS 2 (nfs-cp, nfs_names, nfs2_client) and then finds only generated names,
# the index and the plain names on the host (ZR_NAME_MAP_CHANGES=0 leaves
# it out).
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_begin "$@"

BUILD=${ZR_BUILD_DIR:-$(dirname "$ZRWINSVR")}
NFS2=$BUILD/tests/nfs2_client
SEED=$BUILD/tests/name_map_seed
[[ -x $NFS2 && -x $SEED ]] || e2e_abort "the helpers $NFS2 and $SEED are not built"
PUB=$E2E_ROOT/pub
URL=nfs://127.0.0.1/c/pub
AUTH='uid=1000&gid=1000'

mkdir -p "$PUB"
# uid 1000 works in the export: it makes, renames and removes entries there.
chown 1000:1000 "$PUB"
echo "lower readme" >"$PUB/readme"
echo "plain hello" >"$PUB/hello.txt"
printf 'C:\\pub\n' >"$E2E_ROOT/zrwinsvr/exports"
write_registry

MAPPED=("a:b" "x*y" "trailing." "..." "README" "hello.txt " "ZRMAPTBL.IDX")
echo "== the name map places the files"
seeded=$("$SEED" "$E2E_REGISTRY" 'c:\pub' "${MAPPED[@]}") || fail "name_map_seed: $seeded"
declare -A GENERATED
while IFS=$'\t' read -r nt client; do
  GENERATED[$client]=$nt
  printf 'content of %s\n' "$client" >"$PUB/$nt"
done <<<"$seeded"
expect_eq "${#GENERATED[@]}" "${#MAPPED[@]}" "every name got an NT name"
for n in "${MAPPED[@]}"; do
  [[ ${GENERATED[$n]:-} == ZRMAPFL* ]] && pass "'$n' is stored as ${GENERATED[$n]}" ||
    fail "'$n' is stored as '${GENERATED[$n]:-}'"
done

start_capture
start_rpcbind
start_server

host_names() { (cd "$PUB" && ls -A | sort); }
# Everything the host holds is a generated name, the index, or a plain name.
out=$(host_names)
expect_contains "$out" "ZRMAPTBL.IDX" "the host directory holds the index"
expect_not_contains "$out" "a:b" "the host directory holds no client name with a colon"

for v in 3 2; do
  echo "== listings and reads over NFS $v"
  # The names alone, one a line: nfs-ls puts mode, links, owner, group and
  # size before each.
  if [[ $v == 3 ]]; then
    listing=$(timeout 30 nfs-ls "$URL?$AUTH" 2>&1 | sed -E 's/^[^ ]+ +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+ //')
  else
    listing=$(timeout 30 "$NFS2" ls 127.0.0.1 /c/pub / 2>&1 | grep -v '^entries ')
  fi
  for n in "${MAPPED[@]}" readme hello.txt; do
    grep -qxF -- "$n" <<<"$listing" && pass "NFS $v lists '$n'" || fail "NFS $v does not list '$n': $listing"
  done
  expect_not_contains "$listing" "ZRMAPFL" "NFS $v lists no generated name"
  # ZRMAPTBL.IDX is a client's file here: the index itself would show once more.
  count=$(grep -c 'ZRMAPTBL.IDX' <<<"$listing")
  expect_eq "$count" 1 "NFS $v lists ZRMAPTBL.IDX once: the client's file, not the index"
  for n in "${MAPPED[@]}"; do
    [[ $n == */* ]] && continue
    if [[ $v == 3 ]]; then
      got=$(timeout 30 nfs-cat "$URL/$n?$AUTH" 2>&1)
    else
      got=$(timeout 30 "$NFS2" cat 127.0.0.1 /c/pub "/$n" 2>&1)
    fi
    expect_eq "$got" "content of $n" "NFS $v reads '$n'"
  done
  # The server's own names, and a name NT would store without its dot.
  for n in ZRMAPFL "${GENERATED[a:b],,}" zrmaptbl.idx "hello.txt." trailing; do
    if [[ $v == 3 ]]; then
      got=$(timeout 30 nfs-cat "$URL/$n?$AUTH" 2>&1)
    else
      got=$(timeout 30 "$NFS2" cat 127.0.0.1 /c/pub "/$n" 2>&1)
    fi
    rc=$?
    [[ $rc -ne 0 ]] && pass "NFS $v: '$n' names nothing" || fail "NFS $v reads '$n': $got"
  done
done

if [[ ${ZR_NAME_MAP_CHANGES:-1} == 1 ]]; then
  # The clients call as uid 1000: the export's root is theirs to change.
  chown 1000:1000 "$PUB"
  NAMES=$BUILD/tests/nfs_names
  [[ -x $NAMES ]] || e2e_abort "$NAMES is not built"
  # create_named V NAME: NAME made and written through NFS V.
  create_named() {
    printf 'new %s\n' "$2" >"$E2E_TMP/src"
    if [[ $1 == 3 ]]; then
      timeout 30 nfs-cp "$E2E_TMP/src" "$URL/$2?$AUTH" >/dev/null 2>&1
    else
      timeout 30 "$NAMES" 2 127.0.0.1 /c/pub create "$2" &&
        timeout 30 "$NFS2" write 127.0.0.1 /c/pub "/$2" <"$E2E_TMP/src" >/dev/null 2>&1
    fi
  }
  read_named() {
    if [[ $1 == 3 ]]; then timeout 30 nfs-cat "$URL/$2?$AUTH" 2>&1; else timeout 30 "$NFS2" cat 127.0.0.1 /c/pub "/$2" 2>&1; fi
  }
  NEW=("c:d" "q*r" "dot." "...." "Readme" "ZRMAPFLJ" "zrmaptbl.idx")
  for v in 3 2; do
    echo "== creating, renaming and removing mapped names over NFS $v"
    for n in "${NEW[@]}"; do
      create_named $v "$n" && pass "NFS $v creates '$n'" || fail "NFS $v cannot create '$n'"
      expect_eq "$(read_named $v "$n")" "new $n" "NFS $v reads the new '$n'"
    done
    expect_eq "$(cat "$PUB/readme")" "lower readme" "NFS $v: Readme beside readme left readme alone"
    # A mapped name to another mapped name, to a plain one, and back.
    for n in "${NEW[@]}"; do
      timeout 30 "$NAMES" $v 127.0.0.1 /c/pub rename "$n" "m:$n" && pass "NFS $v renames '$n' to 'm:$n'" ||
        fail "NFS $v cannot rename '$n' to 'm:$n'"
      expect_eq "$(read_named $v "m:$n")" "new $n" "NFS $v reads 'm:$n'"
      [[ $(read_named $v "$n") == "new $n" ]] && fail "NFS $v still reads '$n' after its rename" ||
        pass "NFS $v: '$n' is gone after its rename"
    done
    timeout 30 "$NAMES" $v 127.0.0.1 /c/pub rename "m:c:d" plain-v$v && pass "NFS $v renames a mapped name to a plain one" ||
      fail "NFS $v cannot rename m:c:d to plain-v$v"
    expect_eq "$(cat "$PUB/plain-v$v" 2>&1)" "new c:d" "NFS $v: the plain name is stored as it is"
    timeout 30 "$NAMES" $v 127.0.0.1 /c/pub rename plain-v$v "c:d" && pass "NFS $v renames a plain name to a mapped one" ||
      fail "NFS $v cannot rename plain-v$v to c:d"
    # (m:ZRMAPFLJ is a client's name.)
    generated=$(timeout 30 "$NFS2" ls 127.0.0.1 /c/pub / 2>&1 | grep -xE 'ZRMAPFL[A-Z0-5]?(\.[A-Z0-5]{1,3})?')
    expect_eq "$generated" "" "NFS $v: still no generated name listed"
    for n in "c:d" "${NEW[@]:1}"; do
      [[ $n == c:d ]] || n="m:$n"
      timeout 30 "$NAMES" $v 127.0.0.1 /c/pub remove "$n" && pass "NFS $v removes '$n'" ||
        fail "NFS $v cannot remove '$n'"
    done
  done
  for n in "${MAPPED[@]}"; do
    timeout 30 "$NAMES" 2 127.0.0.1 /c/pub remove "$n" && pass "NFS 2 removes the seeded '$n'" ||
      fail "NFS 2 cannot remove the seeded '$n'"
  done
  out=$(host_names)
  expect_eq "$out" "$(printf '%s\n' ZRMAPTBL.IDX hello.txt readme | sort)" \
    "the host directory holds the index and the plain names only"
  listing=$(timeout 30 nfs-ls "$URL?$AUTH" 2>&1)
  expect_not_contains "$listing" "ZRMAP" "an index with only free records is not listed"
fi

stop_server
check_capture
e2e_end
