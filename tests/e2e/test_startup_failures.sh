#!/bin/bash
# A server that cannot be loaded ends with exit status 1 and says which
# registry value, drive or path is wrong and why; "Missing registry key" only
# for a value that is truly missing.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_begin "$@"

KEY='[HKEY_LOCAL_MACHINE\SOFTWARE\Corvantis\Veltrano\ZODIvivuv\CurrentVersion]'
# registry C_ROOT INSTALL_LINE: a registry file with drive C on C_ROOT and
# the given Installation Directory line (none when empty).
registry() {
  printf '%s\n' 'REGEDIT4' '' '[HKEY_LOCAL_MACHINE\SYSTEM\Volumes\C]'
  printf '"Root"="%s"\n"FileSystem"="NTFS"\n\n' "$1"
  printf '%s\n' '[HKEY_LOCAL_MACHINE\SYSTEM\EventLog]'
  printf '"File"="%s"\n\n' "$E2E_TMP/events.log"
  printf '%s\n' "$KEY"
  [[ -n $2 ]] && printf '%s\n' "$2"
  return 0
}
long=$(printf 'c:\\\\%0300d' 0)
declare -a CASES=(
  "no registry file|-|The registry file '$E2E_TMP/none.reg' does not exist"
  "no Installation Directory|$E2E_ROOT||Missing registry key 'SOFTWARE\\Corvantis\\Veltrano\\ZODIvivuv\\CurrentVersion\\Installation Directory'"
  "Installation Directory a number|$E2E_ROOT|\"Installation Directory\"=dword:00000001|is not a string"
  "Installation Directory too long|$E2E_ROOT|\"Installation Directory\"=\"$long\"|is longer than 255 characters"
  "drive root missing|$E2E_TMP/gone|\"Installation Directory\"=\"c:\\\\zrwinsvr\"|drive C: root $E2E_TMP/gone cannot be reached"
  "drive without extended attributes|/proc|\"Installation Directory\"=\"c:\\\\zrwinsvr\"|keeps no extended attributes"
  "installation directory missing|$E2E_ROOT|\"Installation Directory\"=\"c:\\\\nowhere\"|the installation directory c:\\nowhere does not exist"
  "installation directory a host link|$E2E_ROOT|\"Installation Directory\"=\"c:\\\\linked\\\\zrwinsvr\"|reached through c:\\linked, a symbolic link on the host, which is not followed"
)
ln -s . "$E2E_ROOT/linked"
for c in "${CASES[@]}"; do
  IFS='|' read -r what root line want <<<"$c"
  if [[ $root == - ]]; then
    reg=$E2E_TMP/none.reg
  else
    reg=$E2E_TMP/$RANDOM.reg
    registry "$root" "$line" >"$reg"
  fi
  out=$(ZRWINSVR_REGISTRY=$reg timeout 20 "$ZRWINSVR" 2>&1)
  rc=$?
  expect_eq "$rc" 1 "$what: exit status 1"
  expect_contains "$out" "$want" "$what: says what is wrong"
  [[ $want == Missing* ]] || expect_not_contains "$out" "Missing registry key" "$what: not called a missing key"
done
e2e_end
