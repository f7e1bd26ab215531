#!/bin/bash
# Guest job of kernel_locks.sh's two-VM part: mounts the export over NFS 3 on
# TCP with locking and runs two_hosts.py in its ROLE. Usage: two_hosts.sh
# A|B EXPORT FILE (the VMs' shared folder is /kvmc/share).
source /kvmc/jobs/guest_lib.sh
ROLE=$1
EXPORT=$2
FILE=$3
nfs_mount "$EXPORT" /mnt/p vers=3,proto=tcp || { bad "host $ROLE: NFS 3 mount of $EXPORT"; finish; }
timeout 150 python3 /kvmc/jobs/two_hosts.py "$ROLE" /kvmc/share /mnt/p "$FILE" | tee /tmp/two.out
rc=${PIPESTATUS[0]}
[[ $rc == 0 ]] || bad "the checks ended with exit status $rc"
umount /mnt/p
finish
