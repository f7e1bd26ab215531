#!/bin/bash
# Guest job of kernel_failover.sh: reaches the pair's bridge through qemu's
# user network (which connects from the host side of the client's own
# namespace), mounts the floating address hard over NFS 3 on TCP with
# locking, and runs failover.py in its ROLE. Usage: failover.sh A|B VIP
# EXPORT ROUNDS (the VMs' shared folder is /kvmc/share).
source /kvmc/jobs/guest_lib.sh
ROLE=$1
SRV=$2
EXPORT=$3
ROUNDS=$4
# The whole bridge: the nodes' calls to the guest (restart notices, lock
# callbacks) arrive from the nodes' own addresses, and the replies go back.
ip route add "${SRV%.*}.0/24" via 10.0.2.2 dev eth0 || { bad "host $ROLE: a route to ${SRV%.*}.0/24"; finish; }
nfs_mount "$EXPORT" /mnt/p vers=3,proto=tcp,hard || { bad "host $ROLE: NFS 3 mount of $SRV:$EXPORT"; finish; }
ok "host $ROLE: mounted $SRV:$EXPORT hard over TCP"
timeout 500 python3 /kvmc/jobs/failover.py "$ROLE" /kvmc/share /mnt/p "$ROUNDS"
rc=$?
[[ $rc == 0 ]] || bad "host $ROLE: the checks ended with exit status $rc"
umount /mnt/p
finish
