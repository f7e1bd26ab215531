# Kernel-client end-to-end tests: a Debian guest under qemu mounts the server
# with the Linux kernel client. Sourced by tests/e2e/kernel_*.sh after lib.sh:
#
#   source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
#   source "$(dirname "${BASH_SOURCE[0]}")/kvm_lib.sh"
#   e2e_begin "$@"
#   kvm_prepare               # finds the kvm-client tools, builds the image if missing
#   start_capture; start_rpcbind; write_registry; start_server   # as in lib.sh
#   kvm_guest_export 'C:\pub'      # an exports line that lets the guest's root work
#   kvm_run browse.sh [ARGS...]    # one guest job from tests/e2e/kvm/
#   ... host-side checks; e2e_end
#
# The guest reaches the host as 10.0.2.2, which qemu's user network turns into
# 127.0.0.1 of the namespace qemu runs in: the test's own (lib.sh made it), so
# the server, its rpcbind and the capture all see the guest there. Its calls
# come from 127.0.0.1 (or the callback address) with AUTH_UNIX machine name
# $KVM_HOSTNAME and uid 0.
#
# A guest job is a bash script in tests/e2e/kvm/ that sources guest_lib.sh
# (beside it) and prints "PASS: ..." and "FAIL: ..." lines; kvm_run counts
# each as a check of the test, and a job that ends otherwise than with exit 0
# fails it. The jobs folder the guest sees as /kvmc/jobs holds tests/e2e/kvm/,
# the kvm-client's helper jobs (kmount.py, rpccall.py, locks.py) and whatever
# the test puts into $KVM_JOBS before kvm_run (expected values, say).
#
# Environment: ZR_KVM_CLIENT (the kvm-client tools; default
# /work/shared/kvm-client, then ../shared/kvm-client beside the checkout),
# KVMC_IMG_DIR (the guest image, default /var/tmp/kvm-client; built once per
# machine, kept outside the checkout).

KVM_TOOLS=
KVM_IMG_DIR=${KVMC_IMG_DIR:-/var/tmp/kvm-client}
KVM_JOBS=
KVM_HOSTNAME=kvmclient
KVM_RESULTS=
KVM_RC=
KVM_RUNS=0

# The host-side address of a VM started without a callback address.
readonly KVM_CLIENT_ADDR=127.0.0.1

# kvm_find_tools: sets KVM_TOOLS to the kvm-client folder, or fails.
kvm_find_tools() {
  local repo candidate
  repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  for candidate in ${ZR_KVM_CLIENT:+"$ZR_KVM_CLIENT"} /work/shared/kvm-client "$repo/../shared/kvm-client"; do
    if [[ -x $candidate/run-vm.sh && -x $candidate/build-image.sh ]]; then
      KVM_TOOLS=$(cd "$candidate" && pwd)
      return 0
    fi
  done
  return 1
}

# kvm_image_ready: the guest's kernel, initrd and root disk are there.
kvm_image_ready() {
  local f
  for f in rootfs.img vmlinuz initrd.img; do
    [[ -s $KVM_IMG_DIR/$f ]] || return 1
  done
}

# kvm_prepare: finds the tools and qemu, builds the guest image when it is
# missing (about 90 s, needs the Debian mirror), and fills $KVM_JOBS with the
# jobs of tests/e2e/kvm/ and the kvm-client's helpers. Aborts the test when
# any of this fails.
kvm_prepare() {
  kvm_find_tools ||
    e2e_abort "kvm-client tools not found (set ZR_KVM_CLIENT, or put them in /work/shared/kvm-client)"
  command -v qemu-system-x86_64 >/dev/null ||
    e2e_abort "qemu-system-x86_64 is not installed (scripts/install-deps.sh installs it)"
  if ! kvm_image_ready; then
    echo "kvm: no guest image in $KVM_IMG_DIR: building it"
    KVMC_IMG_DIR=$KVM_IMG_DIR timeout 900 "$KVM_TOOLS/build-image.sh" >"$E2E_TMP/build-image.log" 2>&1 ||
      e2e_abort "building the guest image failed: $(tail -n 5 "$E2E_TMP/build-image.log")"
  fi
  KVM_JOBS=$E2E_TMP/kvm-jobs
  mkdir -p "$KVM_JOBS"
  cp "$(dirname "${BASH_SOURCE[0]}")"/kvm/* "$KVM_JOBS"/ &&
    cp "$KVM_TOOLS"/jobs/{kmount.py,rpccall.py,locks.py} "$KVM_JOBS"/ ||
    e2e_abort "cannot assemble the guest's jobs folder"
}

# kvm_guest_export PATH [OPTIONS] [CLIENT_ADDR]: the exports-file line of an
# export the guest's root may work in: PATH -root=$KVM_HOSTNAME[ADDR]
# (ADDR defaults to 127.0.0.1; give the callback address when kvm_run gets one).
kvm_guest_export() {
  local path=$1 opts=${2:-} addr=${3:-$KVM_CLIENT_ADDR}
  printf '%s %s-root=%s[%s]\n' "$path" "${opts:+$opts,}" "$KVM_HOSTNAME" "$addr"
}

# kvm_callback_setup ADDR: what makes the server's NLM and NSM callbacks reach
# a guest seen as ADDR: qemu's sockets bound to ADDR (the kvm-client's shim),
# ADDR:4045/4046 forwarded to the guest's lockd and statd, and ADDR:111
# DNATed to a forward to the guest's rpcbind (this namespace's rpcbind holds
# the wildcard port 111). Sets KVM_CB_ENV and KVM_CB_OPTS for kvm_run.
# run-vm.sh's --callback-addr does the same, but it tells a namespace of its
# own by comparing with PID 1's, which in the test's PID namespace is the
# test itself.
kvm_callback_setup() {
  local addr=$1 port proto shim=$E2E_TMP/kvmc-srcaddr.so
  [[ $addr == 127.*.*.* && $addr != 127.0.0.1 ]] || e2e_abort "callback address $addr: want 127.x.y.z other than 127.0.0.1"
  command -v nft >/dev/null || e2e_abort "nft is not installed (scripts/install-deps.sh installs nftables)"
  # Built once, and moved into place whole: a guest started a moment ago
  # may be loading it (two VMs at once), and one that read a half-written
  # library would run without it and call from 127.0.0.1.
  if [[ ! -s $shim ]]; then
    cc -shared -fPIC -O2 -o "$shim.$$" "$KVM_TOOLS/callback/srcaddr-shim.c" -ldl 2>"$E2E_TMP/shim.log" &&
      mv -f "$shim.$$" "$shim" || e2e_abort "cannot build the source-address shim: $(cat "$E2E_TMP/shim.log")"
  fi
  port=$((10000 + ${addr##*.}))
  # "add" leaves an existing table or chain as it is.
  { nft add table ip kvmc_cb &&
    nft add chain ip kvmc_cb out '{ type nat hook output priority -100; policy accept; }'; } ||
    e2e_abort "nft: cannot make the DNAT table"
  for proto in tcp udp; do
    nft add rule ip kvmc_cb out ip daddr "$addr" $proto dport 111 dnat to "$addr:$port" ||
      e2e_abort "nft: cannot add the DNAT rule"
  done
  KVM_CB_ENV=(LD_PRELOAD="$shim" KVMC_SRC_ADDR="$addr")
  KVM_CB_OPTS=()
  for proto in tcp udp; do
    KVM_CB_OPTS+=(--hostfwd "$proto:$addr:$port-:111" --hostfwd "$proto:$addr:4045-:4045"
      --hostfwd "$proto:$addr:4046-:4046")
  done
}

# kvm_checks LOG NAME: shows a guest job's output (each line after
# "  NAME| ") and counts its PASS and FAIL lines as checks of this test,
# prefixed "NAME: ".
kvm_checks() {
  local line
  sed "s/^/  $2| /" "$1" 2>/dev/null
  while IFS= read -r line; do
    case $line in
      PASS:*) pass "$2: ${line#PASS: }" ;;
      FAIL:*) fail "$2: ${line#FAIL: }" ;;
    esac
  done <"$1" 2>/dev/null
}

# kvm_run [--timeout SECS] [--callback-addr ADDR] [--env VAR=VALUE]... JOB [ARGS...]
# Boots the guest in the test's namespace, runs JOB (a file of $KVM_JOBS) as
# root there and waits for it (bounded by SECS, default 200). The job's
# output is shown; each of its PASS/FAIL lines becomes a check of this test,
# prefixed "guest:". Sets KVM_RC (the job's exit status; 124 at the time
# limit, 125 when the guest did not run it) and KVM_RESULTS (the run's folder:
# output.log, console.log, dmesg.log, timing). The mounts the job made end
# with the guest.
kvm_run() {
  local secs=200 cb= envs=() line
  KVM_CB_ENV=() KVM_CB_OPTS=()
  while [[ $# -gt 0 ]]; do
    case $1 in
      --timeout) secs=$2; shift 2 ;;
      --callback-addr) cb=$2; shift 2 ;;
      --env) envs+=(-e "$2"); shift 2 ;;
      *) break ;;
    esac
  done
  local job=$1
  shift
  [[ -f $KVM_JOBS/$job ]] || e2e_abort "no guest job $job in $KVM_JOBS"
  [[ -n $cb ]] && kvm_callback_setup "$cb"
  KVM_RUNS=$((KVM_RUNS + 1))
  KVM_RESULTS=$E2E_TMP/vm-$KVM_RUNS-${job%.*}
  echo "== guest job $job $* (limit ${secs} s)"
  env "${KVM_CB_ENV[@]}" KVMC_IMG_DIR="$KVM_IMG_DIR" \
    "$KVM_TOOLS/run-vm.sh" -q -t "$secs" -o "$KVM_RESULTS" -j "$KVM_JOBS" --hostname "$KVM_HOSTNAME" \
    "${KVM_CB_OPTS[@]}" "${envs[@]}" "$job" "$@" 2>"$E2E_TMP/run-vm.$KVM_RUNS.log"
  KVM_RC=$?
  kvm_checks "$KVM_RESULTS/output.log" guest
  echo "kvm: $(cat "$KVM_RESULTS/timing" 2>/dev/null || echo 'no timing')"
  if [[ $KVM_RC != 0 ]]; then
    fail "guest job $job ended with $KVM_RC"
    sed 's/^/  run-vm| /' "$E2E_TMP/run-vm.$KVM_RUNS.log" >&2
    tail -n 30 "$KVM_RESULTS/console.log" 2>/dev/null | sed 's/^/  console| /' >&2
  fi
  return 0
}

# Run as a script, "bash tests/e2e/kvm_lib.sh --build-image" builds the guest
# image when it is missing (scripts/test.sh does so before the tests, so that
# parallel kernel tests do not each start a build).
if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  if [[ ${1:-} != --build-image ]]; then
    echo "usage: bash $0 --build-image" >&2
    exit 2
  fi
  kvm_find_tools || { echo "kvm-client tools not found (set ZR_KVM_CLIENT)" >&2; exit 1; }
  kvm_image_ready && exit 0
  echo "building the kernel-client guest image in $KVM_IMG_DIR (about 90 s)"
  KVMC_IMG_DIR=$KVM_IMG_DIR timeout 900 "$KVM_TOOLS/build-image.sh"
  exit $?
fi
