#!/bin/bash
# The install rules and the Debian package: cmake --install into a staging
# tree and cpack -G DEB give the server, zrwinsvr-idmap, the systemd unit,
# the sample registry and exports file, the help and the README (and the PAM
# service when the tree has one); dpkg-deb lists them and the control file
# names rpcbind.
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
  ./etc/zrwinsvr/registry.reg ./usr/share/zrwinsvr/examples/exports ./usr/share/doc/zrwinsvr/README.md; do
  expect_contains "$listing" "$f" "package holds $f"
done
control=$(dpkg-deb -f "$deb")
expect_contains "$control" "rpcbind" "package depends on rpcbind"
expect_contains "$(dpkg-deb -I "$deb" conffiles)" "/etc/zrwinsvr/registry.reg" "the registry is a conffile"
expect_contains "$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/zrwinsvr/examples/registry.reg)" \
  '"StatusPagePort"' "the sample registry names the page's port"

e2e_end
