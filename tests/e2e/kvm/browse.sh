#!/bin/bash
# Guest job of kernel_browse.sh: browsing, reading and writing an existing
# export with the kernel client. The host leaves in this folder:
#   expect.files  "name<TAB>size<TAB>mode" of every file of "Long Names"
#   expect.dirs   "name<TAB>mode" of its subdirectories
#   expect.sums   sha256sum lines of the files to read (paths under the export)
#   patch.bin     data to write into "Write Target.bin" at offsets 10000 and 70000
#   expect.write  the checksum the target has then
# Usage: browse.sh EXPORT
source /kvmc/jobs/guest_lib.sh
EXPORT=$1
M3=/mnt/v3
M2=/mnt/v2

if elapsed nfs_mount "$EXPORT" "$M3" vers=3,proto=tcp,nolock; then
  ok "NFS 3 over TCP mounted $EXPORT (${ELAPSED} s)"
else
  bad "NFS 3 over TCP mount of $EXPORT"
  finish
fi
info "$(grep " $M3 " /proc/mounts)"

# The listing: names with their case and spaces, sizes, types and modes.
ls -l "$M3/Long Names" | sed 's/^/INFO: ls| /'
listed() { (cd "$M3/Long Names" && find . -mindepth 1 -maxdepth 1 "$@" | LC_ALL=C sort); }
check "ls of a directory with long names: names, sizes and modes of its files" \
  "$(listed -type f -printf '%P\t%s\t%m\n')" "$(LC_ALL=C sort /kvmc/jobs/expect.files)"
check "ls of a directory with long names: its subdirectory and mode" \
  "$(listed -type d -printf '%P\t%m\n')" "$(LC_ALL=C sort /kvmc/jobs/expect.dirs)"
[[ -r "$M3/Long Names" && -x "$M3/Long Names" ]] && ok "the directory is readable and searchable" ||
  bad "the directory is not readable and searchable"

# Reading: checksums against the host's.
sums=$(cd "$M3" && sha256sum -c /kvmc/jobs/expect.sums 2>&1)
info "$sums"
check "files read back with the host's sha256" "$(grep -vc ': OK$' <<<"$sums")" 0

# stat of a file and of a directory.
check "stat of a file: type and size" \
  "$(stat -c '%F %s' "$M3/Long Names/Random Data 3 MiB.bin")" "regular file $((3 * 1024 * 1024))"
check "stat of a directory: type" "$(stat -c '%F' "$M3/Sub Directory")" "directory"
check "stat of a missing name fails with ENOENT" "$(stat "$M3/No Such File" 2>&1 | grep -c 'No such file')" 1

# A subdirectory: listed, and a file in it read.
check "listing of a subdirectory" "$(ls "$M3/Sub Directory")" "Inner Document.txt"
check "a file in a subdirectory" "$(cat "$M3/Sub Directory/Inner Document.txt")" "inner document"

# Writing into an existing file: in place and past its end (no truncation,
# so nothing asks the server to set the size).
if dd if=/kvmc/jobs/patch.bin of="$M3/Write Target.bin" bs=1000 seek=10 conv=notrunc status=none &&
  dd if=/kvmc/jobs/patch.bin of="$M3/Write Target.bin" bs=1000 seek=70 conv=notrunc,fsync status=none; then
  ok "wrote into an existing file"
else
  bad "writing into an existing file"
fi
umount "$M3" || bad "umount of the NFS 3 mount"
nfs_mount "$EXPORT" "$M3" vers=3,proto=tcp,nolock || bad "NFS 3 mount again"
check "after a remount the written file reads as written" \
  "$(sha256sum <"$M3/Write Target.bin" | cut -d' ' -f1)" "$(cat /kvmc/jobs/expect.write)"
umount "$M3"

# NFS 2 over TCP, through mount(2): mount.nfs refuses version 2.
if elapsed nfs_kmount "$EXPORT" "$M2" vers=2,proto=tcp,nolock; then
  ok "NFS 2 over TCP mounted $EXPORT (${ELAPSED} s)"
  info "$(grep " $M2 " /proc/mounts)"
  check "NFS 2: a file read with the host's sha256" \
    "$(sha256sum <"$M2/Long Names/Random Data 3 MiB.bin" | cut -d' ' -f1)" \
    "$(awk '/Random Data 3 MiB.bin/ { print $1 }' /kvmc/jobs/expect.sums)"
  check "NFS 2: listing of a subdirectory" "$(ls "$M2/Sub Directory")" "Inner Document.txt"
  umount "$M2" || bad "umount of the NFS 2 mount"
else
  bad "NFS 2 over TCP mount of $EXPORT"
fi
finish
