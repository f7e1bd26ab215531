#!/usr/bin/env bash
# Installs, from Debian's packages, everything the build and the tests need.
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  # .ci/run's layout and lint checks (scripts/format.sh, scripts/tidy.sh).
  clang-format clang-tidy
  libgtest-dev googletest libbenchmark-dev
  libcups2-dev cups-daemon cups-client libpam0g-dev libcpp-httplib-dev libsystemd-dev
  rpcbind nfs-common libnfs-utils libnfs-dev libtirpc-dev
  tshark iproute2 util-linux python3
  # bench/lookup_syscalls.sh counts the server's system calls.
  strace
  libnss-wrapper libpam-wrapper
  # tests/e2e/test_samba.sh: smbd and its clients beside this server.
  samba smbclient python3-impacket
  # promtool, which checks the status page's /metrics.
  prometheus
  # Kernel-client tests: the qemu guest, its image (debootstrap, mke2fs) and
  # the DNAT rule that lets lock callbacks reach the guest.
  qemu-system-x86 debootstrap e2fsprogs nftables
  # The failover test's address manager, and ocf-tester for the resource agent.
  keepalived resource-agents libxml2-utils
  systemd curl dpkg-dev file
  # The package test: lintian, and man for the manual pages.
  lintian man-db
  chromium fonts-dejavu-core python3 python3-websocket python3-prometheus-client
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  # Keep package scripts from starting services (rpcbind, nfs-common) on the host.
  policy_added=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    policy_added=1
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if [ "$policy_added" = 1 ]; then rm -f /usr/sbin/policy-rc.d; fi
fi
