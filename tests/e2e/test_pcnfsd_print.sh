#!/bin/bash
# PCNFSD printing against a real CUPS scheduler of this test, whose queues
# print to files: PR_INIT gives the spool directory to an allowed client
# only; a spool file written over NFS (nfs-cp) and started with PR_START
# arrives byte for byte at the queue's device file and leaves the spool
# directory; names that climb out, links and directories answer 3 and touch
# nothing; PR_LIST, PR_QUEUE (with just_mine) and PR_STATUS of a paused
# queue answer from the scheduler; 50 PR_STARTs at once all print, never on
# more print threads than the cap. The spool directory is made mode 1777,
# and a job belongs to the account the caller's uid maps to (accounts from
# nss_wrapper), not to the server's root.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_begin "$@"

CALL=${ZR_BUILD_DIR:-$(dirname "$ZRWINSVR")}/bench/pcnfsd_call
NFSIO=${ZR_BUILD_DIR:-$(dirname "$ZRWINSVR")}/tests/nfsio
[[ -x $CALL && -x $NFSIO ]] || e2e_abort "the clients $CALL and $NFSIO are not built"
command -v cupsd >/dev/null || e2e_abort "cupsd is not installed (cups-daemon)"
# Calls come from kim (uid 1000), the PC user who logged on: spool files
# print for the user they belong to or who may read them.
pc() { timeout 30 "$CALL" --port 2049 --uid 1000 "$@"; }

# The spool directory on a FAT drive (no descriptors to wait for), exported
# so that clients can write their spool files over NFS.
FAT_ROOT=$E2E_TMP/d
SPOOL=$FAT_ROOT/spool
mkdir -p "$SPOOL"
# A CUPS scheduler of this test on a socket of its own. Its queues print to
# files through a device of the test's own (the installed cupsd has no
# filter that copies a raw job into a file: device), in a ServerBin beside
# the system's daemon and notifier programs.
CUPS=$E2E_TMP/cups
mkdir -p "$CUPS"/{spool,cache,state,tmp,log,bin/backend}
chmod 0755 "$E2E_TMP"
for x in daemon notifier; do ln -s "/usr/lib/cups/$x" "$CUPS/bin/$x"; done
cat >"$CUPS/bin/backend/tofile" <<'EOF'
#!/bin/sh
# A device for tests: each job's bytes are appended to the file that the
# device URI names (tofile:/path).
[ $# -eq 0 ] && { echo 'direct tofile "Unknown" "File device"'; exit 0; }
out=${DEVICE_URI#tofile:}
if [ -n "$6" ]; then cat "$6" >>"$out"; else cat >>"$out"; fi
EOF
chmod 0755 "$CUPS/bin/backend/tofile"
printf '%s\n' "Listen $CUPS/cups.sock" 'LogLevel warn' 'WebInterface No' 'Browsing No' 'MaxJobs 0' \
  'PreserveJobHistory Yes' 'LimitRequestBody 1048576' '<Location />' '  Order allow,deny' '  Allow all' '</Location>' >"$CUPS/cupsd.conf"
printf '%s\n' "ServerRoot $CUPS" "ServerBin $CUPS/bin" "RequestRoot $CUPS/spool" "CacheDir $CUPS/cache" \
  "StateDir $CUPS/state" "TempDir $CUPS/tmp" "ErrorLog $CUPS/log/error_log" "AccessLog $CUPS/log/access_log" \
  "PageLog $CUPS/log/page_log" 'Sandboxing Relaxed' >"$CUPS/cups-files.conf"
cupsd -f -c "$CUPS/cupsd.conf" -s "$CUPS/cups-files.conf" >>"$CUPS/log/stderr" 2>&1 &
E2E_PIDS+=("$!")
export CUPS_SERVER=$CUPS/cups.sock
wait_until 10 lpstat -r || e2e_abort "cupsd does not answer: $(cat "$CUPS/log/"* 2>/dev/null)"
# Device files in a directory the scheduler's job user may write.
OUT=$E2E_TMP/out
mkdir -p "$OUT"
chmod 0777 "$OUT"
for q in laser held bulk locked gone; do
  timeout 20 lpadmin -p "$q" -E -v "tofile:$OUT/$q.out" || e2e_abort "lpadmin cannot add the queue $q"
done

cat >"$E2E_ROOT/zrwinsvr/exports" <<'EOF'
D:\spool
laser
held
bulk
gone
locked -access=ghost
EOF
write_registry '"ZODIvivuvSpoolDir"="d:\\spool"' '' '[HKEY_LOCAL_MACHINE\SYSTEM\Volumes\D]' \
  "\"Root\"=\"$FAT_ROOT\"" '"FileSystem"="FAT"'
# uid 1000 (mapped by the registry) is the account kim.
printf '%s\n' 'root:x:0:0:root:/root:/bin/sh' 'kim:x:1000:1000::/home/kim:/bin/sh' >"$E2E_TMP/passwd"
printf '%s\n' 'root:x:0:' 'kim:x:1000:' >"$E2E_TMP/group"
chmod 0700 "$SPOOL"
start_rpcbind
LD_PRELOAD=libnss_wrapper.so NSS_WRAPPER_PASSWD=$E2E_TMP/passwd NSS_WRAPPER_GROUP=$E2E_TMP/group start_server
expect_eq "$(stat -c %a "$SPOOL")" 1777 "the spool directory is made mode 1777 (sticky, everyone may create)"

echo "== PR_INIT and PR_LIST"
expect_eq "$(pc pr_init laser)" '0 d:\spool' "PR_INIT of an open printer answers the spool directory"
expect_eq "$(pc pr_init LASER)" '0 d:\spool' "PR_INIT compares printer names without case"
expect_eq "$(pc pr_init locked)" "1 " "PR_INIT of a printer exported to another host only: no such printer"
expect_eq "$(pc pr_init nosuch)" "1 " "PR_INIT of a printer not exported: no such printer"
# Table order: longer names first, the file's order among equals.
expect_eq "$(pc pr_list | tr '\n' ' ')" "LOCKED LASER HELD BULK GONE " "PR_LIST names every printer export in table order"

echo "== a spool file written over NFS prints"
head -c 20000 /dev/urandom >"$E2E_TMP/job1.local"
# The file exists (as a client's CREATE leaves it); its data come over NFS.
: >"$SPOOL/JOB1.PRN"
out=$(timeout 60 "$NFSIO" put 127.0.0.1 /D/spool job1.prn "$E2E_TMP/job1.local" 2>&1)
expect_eq "$(cmp "$E2E_TMP/job1.local" "$SPOOL/JOB1.PRN" 2>&1 && echo written)" written \
  "the spool file's data were written over NFS ($out)"
expect_eq "$(pc --uid 1000 pr_start laser job1.prn)" 0 "PR_START answers PS_RES_OK"
wait_until 20 test ! -e "$SPOOL/JOB1.PRN"
expect_eq "$(ls "$SPOOL")" "" "the spool file is deleted once printed"
wait_until 20 cmp -s "$E2E_TMP/job1.local" "$OUT/laser.out"
expect_eq "$(cmp "$E2E_TMP/job1.local" "$OUT/laser.out" 2>&1 && echo same)" same \
  "the job's bytes arrive at the device file unchanged"
expect_eq "$(timeout 10 lpstat -W completed -o laser | awk '{print $2}')" kim \
  "the job belongs to the PC user's account, not root"
expect_contains "$(grep 'job1.prn on queue laser' "$E2E_TMP/server.log")" "of kim" "and the log names the owner"
expect_eq "$(pc pr_start1 laser job1.prn)" 3 "version 1 PR_START of a spool file that is gone: PS_RES_NO_FILE"

echo "== failures print nothing and still remove the spool file"
# The scheduler takes documents of at most 1 MiB: the copy of a larger one
# fails part way, and nothing of it may print.
head -c 3000000 /dev/urandom >"$SPOOL/BIG.PRN"
before=$(stat -c %s "$OUT/laser.out")
expect_eq "$(pc pr_start laser big.prn)" 0 "PR_START of a file the scheduler will not take answers PS_RES_OK"
wait_until 30 test ! -e "$SPOOL/BIG.PRN"
expect_eq "$(ls "$SPOOL")" "" "the spool file of the failed copy is deleted"
wait_until 10 grep -q 'big.prn on queue laser not printed' "$E2E_TMP/server.log"
expect_contains "$(grep 'big.prn' "$E2E_TMP/server.log")" "not printed" "the failed copy is logged"
sleep 1
expect_eq "$(stat -c %s "$OUT/laser.out")" "$before" "nothing of the failed job reached the device"
# An exported printer whose queue the scheduler no longer has.
timeout 20 lpadmin -x gone
echo lost >"$SPOOL/LOST.PRN"
expect_eq "$(pc pr_start gone lost.prn)" 0 "PR_START to a queue the scheduler lacks answers PS_RES_OK"
wait_until 20 test ! -e "$SPOOL/LOST.PRN"
expect_eq "$(ls "$SPOOL")" "" "and its spool file is deleted"

echo "== hostile spool names touch nothing"
echo secret >"$E2E_TMP/target"
ln -s "$E2E_TMP/target" "$SPOOL/LINK.PRN"
mkdir "$SPOOL/SUBDIR"
echo keep >"$SPOOL/SUBDIR/X"
echo keep >"$FAT_ROOT/X"
for name in '..\x' '../x' 'c:x' '..' '.' 'link.prn' 'subdir' 'subdir\x'; do
  expect_eq "$(pc pr_start laser "$name")" 3 "PR_START of '$name' answers PS_RES_NO_FILE"
done
expect_eq "$(pc pr_start laser "$(printf 'a%.0s' {1..80})")" 4 "a spool path that does not fit 80 bytes is refused"
expect_eq "$(pc pr_start "$(printf 'p%.0s' {1..80})" x.prn)" 4 "a printer name that does not fit 80 bytes is refused"
expect_eq "$(pc pr_start locked job1.prn)" 4 "PR_START on a printer not exported to this client: PS_RES_FAIL"
sleep 1
expect_eq "$(readlink "$SPOOL/LINK.PRN"):$(cat "$E2E_TMP/target"):$(cat "$SPOOL/SUBDIR/X"):$(cat "$FAT_ROOT/X")" \
  "$E2E_TMP/target:secret:keep:keep" "the link, its target and the other files are untouched"

echo "== a spool file prints only for the user it belongs to"
echo "alice's job" >"$SPOOL/ALICEJOB.PRN"
chown 1001:1001 "$SPOOL/ALICEJOB.PRN"
chmod 0600 "$SPOOL/ALICEJOB.PRN"
expect_eq "$(pc --uid 1000 pr_start laser alicejob.prn)" 3 "kim's PR_START of another user's 0600 spool file: PS_RES_NO_FILE"
echo "root only" >"$E2E_TMP/rootonly"
chmod 0600 "$E2E_TMP/rootonly"
ln "$E2E_TMP/rootonly" "$SPOOL/HARD.PRN"
chmod 0644 "$E2E_TMP/rootonly"
expect_eq "$(pc --uid 1000 pr_start laser hard.prn)" 3 "a host-made hard link is no spool file, readable or not"
sleep 1
expect_eq "$(cat "$SPOOL/ALICEJOB.PRN"):$(cat "$SPOOL/HARD.PRN"):$(cat "$E2E_TMP/rootonly")" \
  "alice's job:root only:root only" "nothing of them was printed or deleted"
chmod 0600 "$E2E_TMP/rootonly"
chmod 0644 "$SPOOL/ALICEJOB.PRN"
expect_eq "$(pc --uid 1000 pr_start laser alicejob.prn)" 0 "a spool file kim may read prints for kim"
wait_until 20 test ! -e "$SPOOL/ALICEJOB.PRN"
rm -f "$SPOOL/HARD.PRN"

echo "== PR_QUEUE and PR_STATUS of a paused queue"
timeout 20 cupsdisable held
for u in alice bob alice; do
  echo "from $u" | timeout 20 lp -d held -U "$u" -t "doc-$u" >/dev/null
done
expect_eq "$(pc pr_queue held alice 0 | head -1)" "0 0 3 3" "PR_QUEUE counts and shows every job"
out=$(pc pr_queue held ALICE 1)
expect_eq "$(head -1 <<<"$out")" "0 1 3 2" "with just_mine every job counts but only the user's are shown"
expect_eq "$(sed 1d <<<"$out" | awk '{print $2, $5, $6}' | tr '\n' ' ')" "1 alice doc-alice 3 alice doc-alice " \
  "the shown jobs carry position, user and document"
expect_eq "$(pc pr_status held)" '0 1 0 3 1 "Printer paused" "No comment"' \
  "PR_STATUS of a paused queue with 3 jobs"
expect_eq "$(pc pr_status laser)" '0 1 0 0 0 "" "No comment"' "PR_STATUS of an idle queue"
expect_eq "$(pc pr_queue nosuch x 0 | head -1)" "1 0 0 0" "PR_QUEUE of a queue the scheduler lacks: no such printer"
for i in $(seq 4 60); do echo "job $i" | timeout 20 lp -d held -U carol >/dev/null; done
out=$(pc pr_queue held alice 0)
expect_eq "$(head -1 <<<"$out"):$(sed 1d <<<"$out" | wc -l)" "0 0 51 51:51" \
  "PR_QUEUE of 60 jobs ends after the 51st shown job"

echo "== 50 PR_STARTs at once"
for i in $(seq 1 50); do printf 'job %02d\n' "$i" >"$SPOOL/B$i.PRN"; done
starts=()
for i in $(seq 1 50); do
  pc pr_start bulk "b$i.prn" >"$E2E_TMP/start.$i" &
  starts+=("$!")
done
wait "${starts[@]}"
expect_eq "$(cat "$E2E_TMP"/start.* | sort | uniq -c | tr -s ' ')" " 50 0" "every PR_START answers PS_RES_OK"
completed() { [[ $(timeout 10 lpstat -W completed -o bulk | wc -l) -ge 50 ]]; }
wait_until 60 completed
expect_eq "$(timeout 10 lpstat -W completed -o bulk | wc -l)" 50 "all 50 jobs printed"
wait_until 20 test "$(wc -l <"$OUT/bulk.out")" -ge 50
expect_eq "$(sort "$OUT/bulk.out" | uniq | wc -l):$(wc -l <"$OUT/bulk.out")" 50:50 \
  "the device file holds each of the 50 jobs once"
expect_eq "$(ls "$SPOOL" | grep -c '^B' || true)" 0 "all 50 spool files are deleted"
peak=$(grep -o 'print thread [0-9]* of [0-9]*' "$E2E_TMP/server.log" | awk '{n = $3 > n ? $3 : n; cap = $5} END {print n, cap}')
expect_eq "$(awk '{print ($1 >= 1 && $1 <= $2) ? "within" : "beyond"}' <<<"$peak")" within \
  "the print threads running at once stay within the cap ($peak)"
expect_eq "$(grep -c 'not printed' "$E2E_TMP/server.log" || true)" 2 "no print job failed but the two above"
e2e_end
