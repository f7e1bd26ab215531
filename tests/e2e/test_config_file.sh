#!/bin/bash
# The configuration an administrator writes, through the real server: the
# registry file is never damaged (a start writes at most the values it
# adds, each at the end of its key's section; comments, spelling, a single
# backslash and the missing final newline stay; no lock file beside it);
# reloads read the files again (a mapping removed stops working at control
# 129, the spool directory moves at 201, SIGHUP reloads exports and maps);
# mistakes fail closed and say where (exports lines with a misspelled
# option, another server's syntax, an undeclared drive or an open quote are
# not exported; a reload without the file keeps the table); --check-config
# prints who may mount, write and be root, and exits 1 on any mistake.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_begin "$@"

export ZRWINSVR_RUNTIME_DIR=$E2E_TMP/run
mkdir -p "$E2E_ROOT/pub" "$E2E_ROOT/ok" "$E2E_ROOT/later"
touch "$E2E_ROOT/pub/seen.txt"
EXPORTS=$E2E_ROOT/zrwinsvr/exports
printf 'c:\\pub\n' >"$EXPORTS"
ctl() { timeout 30 "$ZRWINSVR" control "$@" 2>&1; }
ls_pub() { timeout 30 nfs-ls "nfs://127.0.0.1/c/pub?uid=1000&gid=1000" 2>&1; }
KEY='HKEY_LOCAL_MACHINE\SOFTWARE\Corvantis\Veltrano\ZODIvivuv\CurrentVersion'
UID_LINE='"u1000"=hex:e8,03,00,00,01,02,00,00,00,00,00,16,01,00,00,00,e8,03,00,00'

# The administrator's file: comments, blank lines, a single backslash, the
# settings key before others, and no final newline.
{
  printf '%s\n' 'REGEDIT4' '; written by hand' ''
  printf '[%s]\n' "$KEY"
  printf '%s\n' '"Installation Directory"="c:\zrwinsvr"' '"ZODIvivuvSpoolDir"="c:\\jobs"' '"StatusPagePort"=dword:00000000'
  printf '%s\n' '; the uid and gid maps' "[$KEY\\UidMapping]" "$UID_LINE"
  printf '%s\n' "[$KEY\\GidMapping]" '"g1000"=hex:e8,03,00,00,01,02,00,00,00,00,00,16,02,00,00,00,e8,03,00,00' ''
  printf '%s\n' '[HKEY_LOCAL_MACHINE\SYSTEM\Volumes\C]' "\"Root\"=\"$E2E_ROOT\"" '"FileSystem"="NTFS"' ''
  printf '%s\n' '[HKEY_LOCAL_MACHINE\SYSTEM\EventLog]'
  printf '"File"="%s"' "$E2E_TMP/events.log"
} >"$E2E_REGISTRY"
chmod 0640 "$E2E_REGISTRY"
# What a first start may make of it: Refresh and Priority at the end of
# their key's section, the file otherwise byte for byte as it was.
# The logon's token key, new, right after the REGEDIT4 line (not at the
# end, where a value appended later would fall into it).
{
  head -n 1 "$E2E_REGISTRY"
  printf '\n[HKEY_LOCAL_MACHINE\\Software\\Corvantis\\RPCToken]\n\n'
  tail -n +2 "$E2E_REGISTRY"
} >"$E2E_TMP/want.reg"
sed -i '/^"StatusPagePort"=dword:00000000$/a "Refresh"=dword:00000002\n"Priority"=dword:00000032' "$E2E_TMP/want.reg"

start_rpcbind
start_server
cmp -s "$E2E_REGISTRY" "$E2E_TMP/want.reg" && pass "a first start adds Refresh and Priority to their section, nothing else" ||
  fail "the registry file was changed beyond its two new lines: $(diff "$E2E_TMP/want.reg" "$E2E_REGISTRY")"
expect_eq "$(stat -c %a "$E2E_REGISTRY")" 640 "the file keeps its mode"
expect_eq "$(ls -A "$(dirname "$E2E_REGISTRY")" | grep -c 'registry.reg.')" 0 "no lock or temporary file beside it"
expect_contains "$(cat "$E2E_TMP/server.log")" "line 5: a single backslash" "the single backslash is told"
expect_eq "$(grep -c 'a single backslash' "$E2E_TMP/server.log")" 1 "once"
[[ -d $E2E_ROOT/jobs ]] && pass "the spool directory of c:\\\\jobs" || fail "no spool directory c/jobs"
expect_contains "$(ls_pub)" "seen.txt" "uid 1000, mapped, lists the export"
stop_server
start_server
cmp -s "$E2E_REGISTRY" "$E2E_TMP/want.reg" && pass "a second start leaves the file as it is" ||
  fail "a second start changed the registry file"

# Reloads read the file again: a mapping removed stops working at 129, a
# spool directory moved takes effect at 201.
sed -i "/^\"u1000\"/d; s/c:\\\\\\\\jobs/c:\\\\\\\\jobs2/" "$E2E_REGISTRY"
ctl 129 >/dev/null
expect_not_contains "$(ls_pub)" "seen.txt" "control 129: the removed mapping no longer admits uid 1000"
ctl 201 >/dev/null
[[ -d $E2E_ROOT/jobs2 ]] && pass "control 201 reads the spool directory again" || fail "no c/jobs2 after 201"
# SIGHUP: exports and maps again.
sed -i "s/^\\(\\[.*UidMapping\\]\\)\$/\\1\\n$UID_LINE/" "$E2E_REGISTRY"
printf 'c:\\pub\nc:\\later\n' >"$EXPORTS"
kill -HUP "$SERVER_PID"
wait_until 10 grep -q 'reloaded the exports' "$E2E_TMP/server.log"
expect_contains "$(timeout 15 showmount -e 127.0.0.1 2>&1)" "/c/later" "SIGHUP reloads the exports"
expect_contains "$(ls_pub)" "seen.txt" "SIGHUP reloads the maps"
# A registry file gone or damaged at a reload: the settings in force stay.
mv "$E2E_REGISTRY" "$E2E_REGISTRY.away"
ctl 129 >/dev/null
expect_contains "$(ls_pub)" "seen.txt" "a reload without the registry file keeps the maps"
printf 'REGEDIT4\n[HKLM\\X\n' >"$E2E_REGISTRY"
ctl 129 >/dev/null
expect_contains "$(ls_pub)" "seen.txt" "a reload of a damaged registry file keeps the maps"
expect_eq "$(grep -c 'the registry file cannot be read again' "$E2E_TMP/server.log")" 2 "both are told"
mv "$E2E_REGISTRY.away" "$E2E_REGISTRY"

# Mistakes fail closed and name the file, the line and the word.
cat >"$EXPORTS" <<'X'
# mistakes
c:\pub -acess=reader
/srv/data host(ro)
q:\data
"c:\my dir -ro
c:\ok
X
: >"$E2E_TMP/events.log"
ctl 133 >/dev/null
listed=$(timeout 15 showmount -e 127.0.0.1 2>&1)
expect_contains "$listed" "/c/ok" "the sound line is exported"
expect_not_contains "$listed" "/c/pub" "the line with the misspelled option is not"
events=$(cat "$E2E_TMP/events.log")
for want in "c:\\\\zrwinsvr\\\\exports line 2: Export option 'acess=reader' not valid on Directory" \
  "exports line 3: '/srv/data' is not an NT path" \
  "exports line 4: drive Q: is not declared in the registry" \
  "exports line 5: the export path's quote is not closed"; do
  expect_contains "$events" "$want" "told: ${want#*exports }"
done
expect_not_contains "$(ls_pub)" "seen.txt" "c:\\\\pub, misspelled, opens to no one"
mv "$EXPORTS" "$EXPORTS.gone"
ctl 133 >/dev/null
expect_contains "$(timeout 15 showmount -e 127.0.0.1 2>&1)" "/c/ok" "a reload without the file keeps the table"
expect_contains "$(cat "$E2E_TMP/events.log")" "cannot be read (No such file or directory); the exports in force stay" \
  "and says so"
mv "$EXPORTS.gone" "$EXPORTS"
stop_server

# --check-config: every export with who may mount, write and be root.
printf 'c:\\pub -rw=alpha,root=Alpha\nc:\\ok -ro,access=beta:gamma\n' >"$EXPORTS"
out=$(ZRWINSVR_REGISTRY=$E2E_REGISTRY timeout 30 "$ZRWINSVR" --check-config 2>&1)
rc=$?
expect_eq "$rc" 0 "--check-config of a sound configuration: exit 0"
expect_contains "$out" "$(printf 'c:\\pub (c:\\pub)\n  mount: everyone\n  write: alpha\n  root:  Alpha')" \
  "c:\\\\pub: everyone mounts, alpha writes, Alpha is root"
expect_contains "$out" "$(printf 'c:\\ok (c:\\ok)\n  mount: gamma, beta\n  write: nobody\n  root:  nobody')" \
  "c:\\\\ok: beta and gamma mount, nobody writes"
printf 'c:\\pub -acess=reader\nc:\\ok\n' >"$EXPORTS"
# The registry's own mistakes, named first: no header, an unknown file
# system, a misspelled drive key.
sed -i '1d; s/"FileSystem"="NTFS"/"FileSystem"="ext4"/' "$E2E_REGISTRY"
printf '\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Volume\\D]\n"Root"="/srv"\n' >>"$E2E_REGISTRY"
out=$(ZRWINSVR_REGISTRY=$E2E_REGISTRY timeout 30 "$ZRWINSVR" --check-config 2>&1)
rc=$?
expect_eq "$rc" 1 "--check-config with mistakes: exit 1"
for want in "line 1: the file does not begin with REGEDIT4" \
  "registry key HKEY_LOCAL_MACHINE\\SYSTEM\\Volume is not read" \
  'drive C: FileSystem "ext4" is not one of NTFS, FAT, CDFS, NWFS, NWCompat' \
  "exports line 1: Export option 'acess=reader'"; do
  expect_contains "$out" "$want" "--check-config names: $want"
done
first=$(grep -n 'REGEDIT4' <<<"$out" | head -1 | cut -d: -f1)
last=$(grep -n 'acess=reader' <<<"$out" | head -1 | cut -d: -f1)
((first < last)) && pass "the registry's mistakes come before the exports'" || fail "order of the mistakes: $out"
out=$(ZRWINSVR_REGISTRY=$E2E_TMP/none.reg timeout 30 "$ZRWINSVR" --check-config 2>&1)
rc=$?
expect_eq "$rc" 1 "--check-config without a registry file: exit 1"
expect_contains "$out" "none.reg: No such file or directory" "and says so"
e2e_end
