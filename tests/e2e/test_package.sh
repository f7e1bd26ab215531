#!/bin/bash
# The install rules and the Debian package: cmake --install into a staging
# tree and cpack -G DEB give the server, zrwinsvr-idmap, the systemd unit,
# the sample registry and exports file, the help and the README (and the PAM
# service when the tree has one), the manual pages, copyright and changelog;
# lintian finds no error in the package nor in its debug symbols package;
# the binaries are stripped and their symbols are in zrwinsvr-dbgsym by
# build id; installed with dpkg --root into a scratch root, the maintainer
# scripts enable the unit and its alias, an edited registry survives a
# reinstallation and a removal, and purge takes it and the links.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_begin "$@"

BUILD=${ZR_BUILD_DIR:-$(dirname "$ZRWINSVR")}
SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
STAGE=$E2E_TMP/stage

out=$(DESTDIR=$STAGE timeout 120 cmake --install "$BUILD" --prefix /usr 2>&1) || fail "cmake --install: $out"
for f in usr/sbin/zrwinsvr usr/sbin/zrwinsvr-idmap lib/systemd/system/zrwinsvr.service etc/zrwinsvr/registry.reg \
  usr/share/zrwinsvr/examples/registry.reg usr/share/zrwinsvr/examples/exports usr/share/zrwinsvr/zrstatus.hlp \
  usr/share/doc/zrwinsvr/README.md; do
  [[ -e $STAGE/$f ]] && pass "installs $f" || fail "cmake --install leaves out $f"
done
expect_contains "$(cat "$STAGE/lib/systemd/system/zrwinsvr.service")" 'ExecStart="/usr/sbin/zrwinsvr"' \
  "the packaged unit runs the installed server"
if [[ -f $SRC/packaging/pam.d/zrwinsvr ]]; then
  [[ -f $STAGE/etc/pam.d/zrwinsvr ]] && pass "installs the PAM service" || fail "PAM service left out"
fi

cd "$E2E_TMP" || e2e_abort "no scratch directory"
out=$(timeout 300 cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$E2E_TMP/pkg" 2>&1) || fail "cpack: $out"
deb=$(ls "$E2E_TMP"/pkg/zrwinsvr_*.deb 2>/dev/null | head -1)
[[ -n $deb ]] || e2e_abort "no package built: $out"
pass "package built: $(basename "$deb")"
listing=$(dpkg-deb -c "$deb")
for f in ./usr/sbin/zrwinsvr ./usr/sbin/zrwinsvr-idmap ./lib/systemd/system/zrwinsvr.service \
  ./etc/zrwinsvr/registry.reg ./usr/share/zrwinsvr/examples/exports ./usr/share/doc/zrwinsvr/README.md \
  ./usr/share/doc/zrwinsvr/copyright ./usr/share/doc/zrwinsvr/changelog.gz ./usr/share/man/man8/zrwinsvr.8.gz \
  ./usr/share/man/man8/zrwinsvr-idmap.8.gz ./usr/share/man/man5/zrwinsvr-exports.5.gz; do
  expect_contains "$listing" "$f" "package holds $f"
done
control=$(dpkg-deb -f "$deb")
expect_contains "$control" "rpcbind" "package depends on rpcbind"
expect_contains "$(dpkg-deb -I "$deb" conffiles)" "/etc/zrwinsvr/registry.reg" "the registry is a conffile"
expect_contains "$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/zrwinsvr/examples/registry.reg)" \
  '"StatusPagePort"' "the sample registry names the page's port"
description=$(dpkg-deb -f "$deb" Description)
(($(wc -l <<<"$description") > 3)) && pass "an extended description" || fail "description [$description]"
for script in postinst prerm postrm; do
  dpkg-deb -I "$deb" "$script" >/dev/null 2>&1 && pass "maintainer script $script" || fail "no $script"
done

# lintian: no error (E:) in either package; its whole output goes to the log.
ddeb=$(ls "$E2E_TMP"/pkg/zrwinsvr-dbgsym_*.ddeb 2>/dev/null | head -1)
[[ -n $ddeb ]] && pass "debug symbols package built" || fail "no zrwinsvr-dbgsym"
lint=$(timeout 240 lintian --tag-display-limit 0 "$deb" $ddeb 2>&1)
echo "lintian: $lint"
expect_eq "$(grep '^E:' <<<"$lint")" "" "lintian reports no error"

# Stripped binaries, their debug symbols by build id in the dbgsym package.
X=$E2E_TMP/x
dpkg-deb -x "$deb" "$X"
for exe in zrwinsvr zrwinsvr-idmap; do
  expect_contains "$(file -b "$X/usr/sbin/$exe")" ", stripped" "$exe is stripped"
  id=$(readelf -n "$X/usr/sbin/$exe" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
  expect_contains "$(dpkg-deb -c "$ddeb")" "./usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" "symbols of $exe by build id"
done
# The manual pages render without a warning.
for page in man8/zrwinsvr.8 man8/zrwinsvr-idmap.8 man5/zrwinsvr-exports.5; do
  warn=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$X/usr/share/man/$page.gz" 2>&1 >/dev/null)
  expect_eq "$warn" "" "$page renders cleanly"
done

# dpkg --root: the package as dpkg installs it, into a root of its own, the
# maintainer scripts run outside it on DPKG_ROOT (dependencies are the
# machine's, not that root's).
R=$E2E_TMP/root
mkdir -p "$R/var/lib/dpkg/info" "$R/var/lib/dpkg/updates" "$R/etc/systemd/system"
touch "$R/var/lib/dpkg/status" "$R/var/lib/dpkg/available"
rdpkg() { timeout 120 dpkg --root="$R" --force-script-chrootless --force-depends --force-not-root "$@" 2>&1; }
out=$(rdpkg -i "$deb") && pass "dpkg --root installs" || fail "dpkg --root -i: $out"
[[ -x $R/usr/sbin/zrwinsvr && -f $R/lib/systemd/system/zrwinsvr.service ]] && pass "the server and the unit installed" ||
  fail "files missing under the root"
expect_eq "$(readlink "$R/etc/systemd/system/multi-user.target.wants/zrwinsvr.service")" \
  "/lib/systemd/system/zrwinsvr.service" "postinst enables the unit"
expect_eq "$(readlink "$R/etc/systemd/system/VIVUVIViziri.service")" "/lib/systemd/system/zrwinsvr.service" \
  "and its alias"
expect_contains "$(rdpkg -s zrwinsvr)" "/etc/zrwinsvr/registry.reg" "dpkg records the registry as a conffile"
# The administrator's registry is kept over a reinstallation and a removal.
echo '; edited by the administrator' >>"$R/etc/zrwinsvr/registry.reg"
out=$(rdpkg -i "$deb") && pass "reinstalls" || fail "reinstall: $out"
expect_contains "$(cat "$R/etc/zrwinsvr/registry.reg")" "; edited by the administrator" "reinstall keeps the edited registry"
out=$(rdpkg -r zrwinsvr) && pass "removes" || fail "dpkg -r: $out"
[[ ! -e $R/usr/sbin/zrwinsvr ]] && pass "the server is gone" || fail "server left after removal"
expect_contains "$(cat "$R/etc/zrwinsvr/registry.reg" 2>/dev/null)" "; edited by the administrator" \
  "removal keeps the registry"
out=$(rdpkg -P zrwinsvr) && pass "purges" || fail "dpkg -P: $out"
[[ ! -e $R/etc/zrwinsvr/registry.reg ]] && pass "purge takes the registry" || fail "registry left after purge"
left=$(find "$R/etc/systemd" -name '*zrwinsvr*' -o -name 'VIVUVIViziri*' 2>/dev/null)
expect_eq "$left" "" "purge leaves no link of the unit"

e2e_end
