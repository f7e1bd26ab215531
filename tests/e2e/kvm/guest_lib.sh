# Helpers of the guest jobs (run as root in the kvm-client guest, bash, cwd
# /kvmc/jobs): sourced by tests/e2e/kvm/*.sh. Each check prints one
# "PASS: ..." or "FAIL: ..." line, which the host's kvm_run counts; finish
# prints "N passed, N failed" and exits 1 after any failure.
#   NFS_SERVER   the host as the guest sees it (run-vm.sh sets 10.0.2.2)
set -u
SRV=${NFS_SERVER:-10.0.2.2}
G_PASSED=0
G_FAILED=0

ok() { G_PASSED=$((G_PASSED + 1)); echo "PASS: $*"; }
bad() { G_FAILED=$((G_FAILED + 1)); echo "FAIL: $*"; }
info() { echo "INFO: $*"; }

# check WHAT ACTUAL EXPECTED
check() {
  if [[ $2 == "$3" ]]; then ok "$1"; else bad "$1: expected [$3], got [$2]"; fi
}

# elapsed COMMAND...: runs COMMAND, sets ELAPSED to its wall time in seconds.
elapsed() {
  local start rc
  start=$(date +%s.%N)
  "$@"
  rc=$?
  ELAPSED=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
  return $rc
}

# nfs_mount EXPORT DIR OPTIONS: mount.nfs, bounded, without retries.
nfs_mount() {
  mkdir -p "$2"
  timeout 60 mount -t nfs -o "$3,retry=0" "$SRV:$1" "$2"
}

# nfs_kmount EXPORT DIR OPTIONS: mount(2) directly (mount.nfs refuses NFS 2).
nfs_kmount() {
  mkdir -p "$2"
  timeout 60 python3 /kvmc/jobs/kmount.py "$SRV:$1" "$2" "$3"
}

finish() {
  echo "$G_PASSED passed, $G_FAILED failed"
  [[ $G_FAILED == 0 ]]
  exit $?
}
