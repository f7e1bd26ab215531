#!/bin/bash
# install and remove as a systemd unit, against a scratch root directory
# (never the machine's /etc): the unit zrwinsvr.service, aliased by the
# service's name, requires rpcbind.service, runs this executable, tells
# systemd when it serves and reloads by SIGHUP; systemd-analyze accepts it,
# rates its exposure at most 4.5, and systemctl sees it enabled under both
# names;
# installing twice, removing what is not there, words in capitals and a
# root that cannot be written give the messages with the system's texts.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_begin "$@"

ROOTDIR=$E2E_TMP/root
mkdir -p "$ROOTDIR"
UNIT=$ROOTDIR/etc/systemd/system/zrwinsvr.service
LINK=$ROOTDIR/etc/systemd/system/multi-user.target.wants/zrwinsvr.service
ALIAS=$ROOTDIR/etc/systemd/system/VIVUVIViziri.service
EXE=$(readlink -f "$ZRWINSVR")

# The installer's messages also go to the event log the registry names.
write_registry
export ZRWINSVR_REGISTRY=$E2E_REGISTRY
run() { out=$(timeout 20 "$ZRWINSVR" "$@" 2>&1); rc=$?; }

run install --root "$ROOTDIR"
expect_eq "$rc" 0 "install exits 0"
expect_eq "$out" "NFS Veltrano Server Status: VIVUVIViziri installed successfully." "message 22"
expect_contains "$(cat "$E2E_TMP/events.log" 2>/dev/null)" "VIVUVIViziri installed successfully." "and in the event log"
[[ -f $UNIT ]] && pass "unit written" || fail "no unit at $UNIT"
expect_eq "$(readlink "$LINK")" "/etc/systemd/system/zrwinsvr.service" "enabled for multi-user.target"
expect_eq "$(readlink "$ALIAS")" "/etc/systemd/system/zrwinsvr.service" "the service's name is its alias"
unit=$(cat "$UNIT")
for line in "Requires=rpcbind.service" "After=rpcbind.service" "Type=notify" "ExecStart=\"$EXE\"" \
  'ExecReload=/bin/kill -HUP $MAINPID' "Documentation=man:zrwinsvr(8)" "SyslogIdentifier=zrwinsvr" \
  "Alias=VIVUVIViziri.service"; do
  expect_contains "$unit" "$line" "the unit says $line"
done
expect_eq "$(stat -c %a "$UNIT")" 644 "unit mode 0644"
if command -v systemd-analyze >/dev/null; then
  vout=$(timeout 60 systemd-analyze verify --man=no "$UNIT" 2>&1); vrc=$?
  expect_eq "$vrc" 0 "systemd-analyze verify accepts the unit${vout:+: $vout}"
else
  fail "systemd-analyze is missing"
fi
expect_eq "$(timeout 20 systemctl --root="$ROOTDIR" is-enabled zrwinsvr.service 2>&1)" enabled \
  "systemctl sees the unit enabled"
expect_eq "$(timeout 20 systemctl --root="$ROOTDIR" is-enabled VIVUVIViziri.service 2>&1)" alias \
  "and the service's name as its alias"
# The exposure systemd rates the unit at (9.6 for a unit without hardening);
# the capabilities it keeps are the ones it names.
sec=$(timeout 60 systemd-analyze security --offline=true --root="$ROOTDIR" zrwinsvr.service 2>&1)
rating=$(sed -n 's/.*Overall exposure level for zrwinsvr.service: \([0-9.]*\).*/\1/p' <<<"$sec")
if [[ -n $rating ]] && awk -v r="$rating" 'BEGIN { exit !(r <= 4.5) }'; then
  pass "systemd-analyze security rates it $rating"
else
  fail "systemd-analyze security: [$rating] above 4.5 or not given: $(tail -3 <<<"$sec")"
fi
expect_contains "$sec" "✓ CapabilityBoundingSet=~CAP_SYS_ADMIN" "CAP_SYS_ADMIN denied"
expect_contains "$sec" "✓ CapabilityBoundingSet=~CAP_SET(UID|GID|PCAP)" "no change of identities"

run install --root "$ROOTDIR"
expect_eq "$rc" 1 "install twice exits 1"
expect_eq "$out" "NFS Veltrano Server Status: Install service failed: The specified service already exists. (0x431)" \
  "message 21 with the system's text and code"

run remove --root "$ROOTDIR"
expect_eq "$rc" 0 "remove exits 0"
expect_eq "$out" "NFS Veltrano Server Status: VIVUVIViziri deleted successfully." "message 24"
[[ ! -e $UNIT && ! -L $LINK && ! -L $ALIAS ]] && pass "unit and links removed" || fail "unit or link left"

run remove --root "$ROOTDIR"
expect_eq "$rc" 1 "remove of nothing exits 1"
expect_eq "$out" \
  "NFS Veltrano Server Status: Delete service failed: The specified service does not exist as an installed service. (0x424)" \
  "message 23 with the system's text"

run INSTALL --root="$ROOTDIR"
expect_eq "$rc" 0 "INSTALL in capitals installs"
expect_contains "$(cat "$UNIT")" "Environment=\"ZRWINSVR_REGISTRY=$E2E_REGISTRY\"" \
  "the unit reads the registry the installer read"
run ReMoVe --root "$ROOTDIR"
expect_eq "$rc" 0 "ReMoVe removes"

# The registry the installing shell names goes with the unit, quoted for
# systemd (a blank, a percent sign, a relative path).
mkdir -p "$E2E_TMP/conf dir"
cp "$E2E_REGISTRY" "$E2E_TMP/conf dir/reg%1.reg"
out=$(cd "$E2E_TMP" && ZRWINSVR_REGISTRY='conf dir/reg%1.reg' timeout 20 "$ZRWINSVR" install --root "$ROOTDIR" 2>&1)
expect_contains "$(cat "$UNIT")" "Environment=\"ZRWINSVR_REGISTRY=$E2E_TMP/conf dir/reg%%1.reg\"" \
  "the unit names the installer's registry file"
vout=$(timeout 60 systemd-analyze verify --man=no "$UNIT" 2>&1); vrc=$?
expect_eq "$vrc" 0 "systemd-analyze verify accepts it${vout:+: $vout}"
run remove --root "$ROOTDIR"

# A unit of the service's own name, as earlier versions wrote it: install
# does not replace it, remove takes it away.
mkdir -p "$ROOTDIR/etc/systemd/system/multi-user.target.wants"
echo "[Service]" >"$ALIAS"
ln -s /etc/systemd/system/VIVUVIViziri.service "$ROOTDIR/etc/systemd/system/multi-user.target.wants/VIVUVIViziri.service"
run install --root "$ROOTDIR"
expect_eq "$rc:$out" "1:NFS Veltrano Server Status: Install service failed: The specified service already exists. (0x431)" \
  "install over an earlier unit of the service's name"
[[ ! -e $UNIT ]] && pass "and writes nothing" || fail "unit written beside the earlier one"
run remove --root "$ROOTDIR"
expect_eq "$rc" 0 "remove takes the earlier unit"
[[ ! -e $ALIAS && ! -L $ROOTDIR/etc/systemd/system/multi-user.target.wants/VIVUVIViziri.service ]] &&
  pass "earlier unit and link gone" || fail "earlier unit left"

# A root that is a file: the path cannot be made.
touch "$E2E_TMP/file"
run install --root "$E2E_TMP/file"
expect_eq "$rc" 1 "install under a file fails"
expect_eq "$out" "NFS Veltrano Server Status: Install service failed: The system cannot find the path specified. (0x03)" \
  "message 21 with the path error"
# A read-only root: access denied for the unit, nothing half-written.
mkdir -p "$E2E_TMP/ro/etc/systemd/system/multi-user.target.wants"
chmod 0555 "$E2E_TMP/ro/etc/systemd/system"
run install --root "$E2E_TMP/ro"
chmod 0755 "$E2E_TMP/ro/etc/systemd/system"
if [[ $(id -u) -eq 0 ]]; then
  # root writes through the mode; nobody does not.
  rm -f "$E2E_TMP/ro/etc/systemd/system/"*.service "$E2E_TMP/ro/etc/systemd/system/multi-user.target.wants/"*
  chmod 0555 "$E2E_TMP/ro/etc/systemd/system"
  chmod 0755 "$E2E_TMP"
  out=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$ZRWINSVR" install --root "$E2E_TMP/ro" 2>&1); rc=$?
  chmod 0755 "$E2E_TMP/ro/etc/systemd/system"
  expect_eq "$rc" 1 "install without the right to write fails"
  expect_eq "$out" "NFS Veltrano Server Status: Install service failed: Access is denied. (0x05)" \
    "message 21 with access denied"
  expect_eq "$(ls "$E2E_TMP/ro/etc/systemd/system" | grep -v multi-user.target.wants)" "" "nothing half-written"
fi

run install --root
expect_eq "$rc" 1 "--root without a directory is a usage error"
expect_contains "$out" "usage: zrwinsvr install|remove [--root DIR]" "usage shown"

e2e_end
