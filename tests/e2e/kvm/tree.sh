#!/bin/bash
# Guest job of kernel_tree.sh (and a workload of bench/kernel_compare.sh):
# real work on a tree through the kernel client. It generates a C project
# of a few thousand files in the guest's memory (60 directories of 40 .c
# and 10 .h files, a Makefile each, a top Makefile and a "build" script)
# and packs it; then on the export, mounted over NFS 3 on TCP (nolock), it
# unpacks the archive, builds the project (make when the guest has make and
# cc; else the build script, which does the same steps with shell tools),
# compares the tree with the original (diff -r, the build's products left
# out) and the build's result with a build in memory, and removes it with
# rm -rf. Prints "TIME step seconds" for each step.
# Usage: tree.sh [EXPORT]   (default $NFS_EXPORT)
source /kvmc/jobs/guest_lib.sh
EXPORT=${1:-${NFS_EXPORT:?no export}}
M=/mnt/tree
W=/tmp/tree
rm -rf "$W" && mkdir -p "$W/orig"

python3 - "$W/orig/project" <<'PY'
import os, sys
root = sys.argv[1]
os.makedirs(root)
dirs = [f"mod{d:02d}" for d in range(60)]
with open(os.path.join(root, "Makefile"), "w") as f:
    f.write("DIRS = " + " ".join(dirs) + "\n\nall: app\n\napp: $(DIRS:%=%/lib.a)\n\tcat $^ > $@\n\n")
    f.write("%/lib.a: FORCE\n\t$(MAKE) -C $*\n\nFORCE:\n.PHONY: all FORCE\n")
with open(os.path.join(root, "build"), "w") as f:
    f.write("#!/bin/sh\n# The Makefiles' steps with shell tools, for a machine without make and cc:\n"
            "# every unit.o from its unit.c, then lib.a of each directory, then app.\nset -e\n"
            "for d in mod*; do\n  (cd \"$d\" && awk 'FNR == 1 { if (out) close(out); out = FILENAME; sub(/[.]c$/, \".o\", out) }"
            " { print > out }' *.c && cat *.o > lib.a)\ndone\ncat mod*/lib.a > app\n")
os.chmod(os.path.join(root, "build"), 0o755)
for di, d in enumerate(dirs):
    p = os.path.join(root, d)
    os.makedirs(p)
    for h in range(10):
        with open(os.path.join(p, f"part{h}.h"), "w") as f:
            f.write(f"#pragma once\nint {d}_part{h}(int x);\n" + "/* padding */\n" * (h * 3))
    for c in range(40):
        with open(os.path.join(p, f"unit{c:02d}.c"), "w") as f:
            f.write(f'#include "part{c % 10}.h"\n\nint {d}_unit{c}(int x) {{\n')
            for line in range((di * 7 + c * 13) % 60 + 5):
                f.write(f"  x = x * {line + 3} + {c};  /* step {line} */\n")
            f.write("  return x;\n}\n")
    with open(os.path.join(p, "Makefile"), "w") as f:
        f.write("OBJS = $(patsubst %.c,%.o,$(wildcard *.c))\n\nlib.a: $(OBJS)\n\tcat $^ > $@\n\n"
                "%.o: %.c $(wildcard *.h)\n\tcat $< > $@\n")
PY
files=$(find "$W/orig/project" -type f | wc -l)
info "generated a project of $files files"
tar -C "$W/orig" -cf "$W/project.tar" project || { bad "tar of the generated project"; finish; }

# The build: make where the guest has it, else the build script.
build() {
  if command -v make >/dev/null; then make -s -C "$1" -j4 >/dev/null; else (cd "$1" && ./build); fi
}
command -v make >/dev/null && info "building with make" || info "no make in the guest: building with the build script"
mkdir -p "$W/local" && tar -C "$W/local" -xf "$W/project.tar" || { bad "unpacking in memory"; finish; }
elapsed build "$W/local/project" || { bad "the project builds in memory"; finish; }
echo "TIME build-in-memory $ELAPSED"

if elapsed nfs_mount "$EXPORT" "$M" vers=3,proto=tcp,nolock; then
  ok "NFS 3 over TCP mounted $EXPORT (${ELAPSED} s)"
else
  bad "NFS 3 over TCP mount of $EXPORT"
  finish
fi
rm -rf "$M/tree-work" 2>/dev/null
mkdir "$M/tree-work" || { bad "mkdir on the export"; finish; }

step() {
  local name=$1
  shift
  if elapsed "$@"; then ok "$name (${ELAPSED} s)"; else bad "$name (exit $?)"; fi
  echo "TIME $name $ELAPSED"
}
step untar tar -C "$M/tree-work" -xf "$W/project.tar"
check "every file unpacked" "$(find "$M/tree-work/project" -type f | wc -l)" "$files"
step build build "$M/tree-work/project"
step diff-r diff -r -x '*.o' -x lib.a -x app "$W/orig/project" "$M/tree-work/project"
check "the build's result equals the build in memory" \
  "$(sha256sum <"$M/tree-work/project/app" 2>&1)" "$(sha256sum <"$W/local/project/app")"
# A fresh mount: what was written comes back from the server.
umount "$M" && nfs_mount "$EXPORT" "$M" vers=3,proto=tcp,nolock || bad "remount"
step diff-r-fresh diff -r "$W/local/project" "$M/tree-work/project"
step rm-rf rm -rf "$M/tree-work"
check "the tree is gone" "$(ls -A "$M" | grep -c '^tree-work$')" 0
umount "$M"
finish
