# Run by cmake --install (and cpack): writes the systemd unit for the
# executable at the prefix being installed to. ZR_UNIT_IN and ZR_SBINDIR are
# set by the install rule before this script runs.
file(READ "${ZR_UNIT_IN}" unit)
string(REPLACE "{{ExecStart}}" "\"${CMAKE_INSTALL_PREFIX}/${ZR_SBINDIR}/zrwinsvr\"" unit "${unit}")
set(dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
file(MAKE_DIRECTORY "${dir}")
file(WRITE "${dir}/VIVUVIViziri.service" "${unit}")
message(STATUS "Installing: ${dir}/VIVUVIViziri.service")
