#!/bin/sh
# Run by cpack after it built the packages (CPACK_POST_BUILD_SCRIPTS, through
# fix_dbgsym.cmake): CPack's zrwinsvr-dbgsym lists its files in md5sums by
# their paths in CPack's staging tree, and carries no copyright or
# changelog. Each .ddeb given is rebuilt with md5sums relative to the root
# and, as Debian's own dbgsym packages do, its documentation directory a
# link to that of the package it depends on.
set -eu
for ddeb in "$@"; do
	case $ddeb in *.ddeb) ;; *) continue ;; esac
	dir=$(mktemp -d)
	dpkg-deb -R "$ddeb" "$dir/root"
	pkg=$(dpkg-deb -f "$ddeb" Package)
	mkdir -p "$dir/root/usr/share/doc"
	ln -s "${pkg%-dbgsym}" "$dir/root/usr/share/doc/$pkg"
	(cd "$dir/root" && find usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
	dpkg-deb --root-owner-group -Zxz -b "$dir/root" "$ddeb" >/dev/null
	rm -rf "$dir"
done
