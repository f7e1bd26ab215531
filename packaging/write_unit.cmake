# Run by cmake --install (and cpack): writes the systemd unit for the
# executable at the prefix being installed to. ZR_UNIT_IN and ZR_SBINDIR are
# set by the install rule before this script runs.
file(READ "${ZR_UNIT_IN}" unit)
string(REPLACE "{{ExecStart}}" "\"${CMAKE_INSTALL_PREFIX}/${ZR_SBINDIR}/zrwinsvr\"" unit "${unit}")
# Debian keeps packaged units in /lib/systemd/system.
set(dir "$ENV{DESTDIR}/lib/systemd/system")
file(MAKE_DIRECTORY "${dir}")
file(WRITE "${dir}/zrwinsvr.service" "${unit}")
message(STATUS "Installing: ${dir}/zrwinsvr.service")
