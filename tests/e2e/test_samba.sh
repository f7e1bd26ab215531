#!/bin/bash
# One drive, two protocols: smbd (Samba, with the smb.conf lines of the
# README's section "Serving the same drive with Samba") shares drive C:
# while this server exports C:\pub, in one network namespace. Each property
# is set through one protocol and read through the other: smbclient,
# smbcacls and impacket's SMB 2 client (tests/e2e/smb_client.py) on the SMB
# side, libnfs (nfs_props, nfs2_client) and an NLM client (nlm_client.py) on
# the NFS side (kernel_samba.sh takes the locks with the kernel client).
# Every row of the table is one check.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/samba_lib.sh"
e2e_begin "$@"

BUILD=${ZR_BUILD_DIR:-$(dirname "$ZRWINSVR")}
PROPS=$BUILD/tests/nfs_props
NFS2=$BUILD/tests/nfs2_client
NLM="python3 $(dirname "${BASH_SOURCE[0]}")/nlm_client.py"
[[ -x $PROPS && -x $NFS2 ]] || e2e_abort "the libnfs clients $PROPS and $NFS2 are not built"

PUB=$E2E_ROOT/pub
# Drive D: is exported with `lower`: NFS names there are found in any case.
LOWER=$E2E_TMP/d
mkdir -p "$PUB" "$LOWER/share"
chmod 0777 "$PUB" "$LOWER/share"
# Root of this host keeps its uid on C:\pub, to give files away (libnfs
# sends the machine name "libnfs").
printf 'C:\\pub -root=libnfs[127.0.0.1]\nD:\\share -lower\n' >"$E2E_ROOT/zrwinsvr/exports"
write_registry
printf '\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Volumes\\D]\n"Root"="%s"\n"FileSystem"="NTFS"\n' "$LOWER" >>"$E2E_REGISTRY"
# uid 1001 is mapped too, so an owner that SMB gives shows over NFS, and
# root (uid and gid 0), who gives files away over NFS.
sed -i -e '/^"u1000"=/a "u1001"=hex:e9,03,00,00,01,02,00,00,00,00,00,16,01,00,00,00,e9,03,00,00' \
  -e '/^"u1000"=/a "u0"=hex:00,00,00,00,01,02,00,00,00,00,00,16,01,00,00,00,00,00,00,00' \
  -e '/^"g1000"=/a "g0"=hex:00,00,00,00,01,02,00,00,00,00,00,16,02,00,00,00,00,00,00,00' "$E2E_REGISTRY"

start_rpcbind
start_server
start_smbd "$E2E_ROOT" "$LOWER"

nfs() { timeout 70 "$PROPS" 127.0.0.1 /c/pub "$@" 2>&1; }
# field NAME KEY: a value of nfs_props stat.
field() { nfs stat "$1" | awk -v k="$2" '{ for (i = 1; i < NF; i++) if ($i == k) print $(i + 1) }'; }
# smb_attrs NAME: the attribute letters smbclient's allinfo shows.
smb_attrs() { smbc "allinfo pub\\$1" | sed -n 's/^attributes: \([A-Z]*\) (\([0-9a-f]*\))$/\1 \2/p'; }
smb_created() { smbc "allinfo pub\\$1" | sed -n 's/^create_time: *//p'; }

echo "== attributes"
echo data >"$PUB/attrs.txt"
chown 1000 "$PUB/attrs.txt"
smbc 'setmode pub\attrs.txt +r' >/dev/null
expect_eq "$(($(printf '%d' "0$(field attrs.txt mode)") & 0222))" 0 \
  "READONLY set over SMB: NFS shows no write bit ($(field attrs.txt mode))"
nfs chmod attrs.txt 644 >/dev/null
expect_eq "$(smb_attrs attrs.txt)" " 80" "READONLY cleared by an NFS SETATTR of mode 644: SMB shows NORMAL"
smbc 'setmode pub\attrs.txt +h' >/dev/null
expect_eq "$(($(printf '%d' "0$(timeout 20 "$NFS2" mode 127.0.0.1 /c/pub attrs.txt)") & 04000))" 2048 \
  "HIDDEN set over SMB: NFS 2 shows its mark (set-user-id)"
echo target >"$PUB/sys.txt"
smbc 'setmode pub\sys.txt +s' >/dev/null
expect_eq "$(field sys.txt type)" lnk "SYSTEM set over SMB on a writable file: NFS shows a symbolic link"
nfs symlink attrs.txt made-link >/dev/null
expect_contains "$(smb_attrs made-link)" S "SYSTEM of a link made over NFS: SMB shows it"
nfs create made.txt >/dev/null
expect_eq "$(smb_attrs made.txt)" "A 20" "ARCHIVE of a file made over NFS: SMB shows it"

echo "== creation time"
smbc 'utimes pub\made.txt 2020:01:02-03:04:05 -1 -1 -1' >/dev/null
expect_eq "$(field made.txt ctime)" "$(date -u -d '2020-01-02 03:04:05' +%s)" \
  "creation time set over SMB: NFS's change time (the creation time) is it"
# smbclient rounds to the second, NFS's seconds are cut.
smb_s=$(date -u -d "$(smb_created attrs.txt)" +%s)
nfs_s=$(field attrs.txt ctime)
expect_eq "$((smb_s - nfs_s == 0 || smb_s - nfs_s == 1))" 1 \
  "creation time SMB stored for a file: NFS reports it ($smb_s, $nfs_s)"

echo "== mode and owner"
nfs create owned.txt >/dev/null
nfs chmod owned.txt 640 >/dev/null
acl=$(timeout 20 smbcacls -N //127.0.0.1/c 'pub\owned.txt' -s "$SMB/smb.conf" --numeric 2>&1)
expect_contains "$acl" "OWNER:S-1-22-1-1000" "owner of a file made over NFS by uid 1000: SMB shows S-1-22-1-1000"
expect_eq "$(grep -c '^ACL:' <<<"$acl") $(grep '^ACL:S-1-1-0:' <<<"$acl")" "3 ACL:S-1-1-0:0/0x0/0x00000000" \
  "mode 640 set over NFS: SMB's ACL gives Everyone nothing"
expect_contains "$acl" "ACL:S-1-22-1-1000:0/0x0/0x0012019f" "mode 640 set over NFS: the owner may read and write"
timeout 20 smbcacls -N //127.0.0.1/c 'pub\owned.txt' -s "$SMB/smb.conf" -C S-1-22-1-1001 >/dev/null 2>&1
expect_eq "$(field owned.txt uid)" 1001 "owner set over SMB: NFS shows uid 1001"
ZR_UID=0 ZR_GID=0 nfs chown owned.txt 1000 1000 >/dev/null
expect_contains "$(timeout 20 smbcacls -N //127.0.0.1/c 'pub\owned.txt' -s "$SMB/smb.conf" --numeric 2>&1)" \
  "OWNER:S-1-22-1-1000" "owner set over NFS (root gives the file to uid 1000): SMB shows S-1-22-1-1000"

echo "== names"
nfs create NfsMixed.Txt >/dev/null
expect_contains "$(smbc 'allinfo pub\NFSMIXED.TXT')" "altname:" "a name made over NFS is found over SMB in other case"
timeout 20 smbclient -N //127.0.0.1/d -s "$SMB/smb.conf" -c 'put /etc/hostname share\SmbMixed.Txt' >/dev/null 2>&1
expect_eq "$(timeout 20 "$PROPS" 127.0.0.1 /d/share stat smbmixed.txt | cut -d' ' -f2)" reg \
  "a name made over SMB is found over NFS in other case (a drive exported with lower)"
smbc 'put /etc/hostname pub\SmbMixed.Txt' >/dev/null
expect_eq "$(field SmbMixed.Txt type) $(field smbmixed.txt type)" "reg " \
  "a name made over SMB, on a drive without lower: NFS finds it in its own case only"
smbc 'rename pub\SmbMixed.Txt pub\Renamed.Txt' >/dev/null
expect_eq "$(field Renamed.Txt type) $(nfs stat SmbMixed.Txt >/dev/null && echo old-found || echo old-gone)" \
  "reg old-gone" "a rename over SMB: NFS finds the new name and not the old"
nfs rename NfsMixed.Txt NfsRenamed.Txt >/dev/null
listing=$(smbc 'ls pub\*')
expect_eq "$(grep -c 'NfsRenamed.Txt' <<<"$listing") $(grep -c 'NfsMixed' <<<"$listing")" "1 0" \
  "a rename over NFS: SMB lists the new name and not the old"
nfs create 'a:b' >/dev/null
listing=$(smbc 'ls pub\*')
expect_eq "$(grep -c ZRMAPTBL <<<"$listing")" 0 "the name index of a name NT cannot hold: vetoed for SMB"
expect_contains "$(smbc 'del pub\ZRMAPTBL.IDX')" "NT_STATUS_NO_SUCH_FILE" "SMB cannot remove the index"
expect_eq "$([[ -f $PUB/ZRMAPTBL.IDX ]] && echo kept)" kept "the index stays"
expect_eq "$(field 'a:b' type)" reg "a:b is still found over NFS"

echo "== locks"
echo 0123456789abcdef >"$PUB/locked.bin"
chown 1000 "$PUB/locked.bin"
FH=$($NLM handle 127.0.0.1 /c/pub locked.bin 2>&1)
expect_eq "$($NLM lock 127.0.0.1 "$FH" --offset 0 --length 10 --svid 7 --oh 7@nfs 2>&1)" 0 "NLM lock on [0, 10)"
expect_eq "$(timeout 20 $SMBPY lock 127.0.0.1 c 'pub\locked.bin' 5 2)" STATUS_LOCK_NOT_GRANTED \
  "a lock granted over NLM refuses SMB's conflicting lock"
expect_eq "$(timeout 20 $SMBPY lock 127.0.0.1 c 'pub\locked.bin' 10 2)" granted "SMB's lock beside it is granted"
expect_eq "$($NLM unlock 127.0.0.1 "$FH" --offset 0 --length 10 --svid 7 --oh 7@nfs 2>&1)" 0 "NLM unlock"
timeout 30 $SMBPY hold 127.0.0.1 c 'pub\locked.bin' 0 4 25 "$E2E_TMP/unlock" >"$E2E_TMP/hold.out" 2>&1 &
E2E_PIDS+=("$!")
wait_until 15 grep -q locked "$E2E_TMP/hold.out" || fail "the SMB client did not lock: $(cat "$E2E_TMP/hold.out")"
expect_eq "$($NLM lock 127.0.0.1 "$FH" --offset 2 --length 4 --svid 7 --oh 7@nfs 2>&1)" 1 \
  "a lock held over SMB refuses NLM's conflicting lock"
expect_eq "$($NLM lock 127.0.0.1 "$FH" --offset 4 --length 4 --svid 7 --oh 7@nfs 2>&1)" 0 "NLM's lock beside it"
expect_eq "$($NLM unlock 127.0.0.1 "$FH" --offset 4 --length 4 --svid 7 --oh 7@nfs 2>&1)" 0 "NLM unlocks it"
expect_contains "$(nfs write locked.bin 1 x)" "pwrite call failed" "an NFS write into the range SMB locked is refused"
expect_contains "$(nfs cat locked.bin)" "pread call failed" "an NFS read over SMB's exclusive lock is refused"
expect_eq "$(nfs write locked.bin 12 y)" "" "an NFS write beside the range is served"
touch "$E2E_TMP/unlock"
wait_until 10 bash -c "! grep -q ':$(stat -c %i "$PUB/locked.bin") 0 3\$' /proc/locks"
expect_eq "$($NLM lock 127.0.0.1 "$FH" --offset 0 --length 4 --svid 7 --oh 7@nfs 2>&1)" 0 \
  "once the SMB client closed the file, NLM's lock is granted"

echo "== lease"
echo original >"$PUB/leased.txt"
chown 1000 "$PUB/leased.txt"
timeout 40 $SMBPY lease 127.0.0.1 c 'pub\leased.txt' "$PUB/leased.txt" 30 "$E2E_TMP/go" "$E2E_TMP/done" \
  >"$E2E_TMP/lease.out" 2>&1 &
E2E_PIDS+=("$!")
wait_until 20 test -e "$E2E_TMP/go"
expect_eq "$(head -1 "$E2E_TMP/lease.out")" lease "an SMB client's batch oplock is a kernel lease"
expect_eq "$(nfs write leased.txt 0 CHANGED)" "" "an NFS write to the leased file is answered"
answered=$(date +%s.%N)
touch "$E2E_TMP/done"
wait_until 20 grep -q '^reads' "$E2E_TMP/lease.out"
lease=$(cat "$E2E_TMP/lease.out")
acked=$(sed -n 's/^acknowledged at //p' <<<"$lease")
expect_eq "$(awk -v a="$answered" -v b="${acked:-9e9}" 'BEGIN { print (a >= b) ? "after" : "before" }')" after \
  "the NFS write is answered after the SMB client acknowledged the oplock break"
expect_contains "$lease" "after: lease gone" "the lease is gone"
expect_contains "$lease" "reads CHANGED" "the SMB client then reads the new data"

stop_server
expect_eq "$SERVER_RC" 0 "exit status"
e2e_end
