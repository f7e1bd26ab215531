# cmake --install and the Debian package (cpack -G DEB).
#
#   cmake --install build --prefix /usr        (DESTDIR=... for a staging tree)
#   cd build && cpack -G DEB                    gives zrwinsvr_<version>_<arch>.deb
include(GNUInstallDirs)

install(TARGETS zrwinsvr zrwinsvr-idmap RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

# The unit the package ships: what `zrwinsvr install` writes, for the
# executable at the prefix installed to.
install(CODE "set(ZR_UNIT_IN \"${CMAKE_SOURCE_DIR}/packaging/zrwinsvr.service.in\")
set(ZR_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")")
install(SCRIPT packaging/write_unit.cmake)

# Configuration: the sample registry and exports file, also kept as examples.
install(FILES packaging/registry.reg DESTINATION /etc/zrwinsvr)
install(FILES packaging/registry.reg packaging/exports DESTINATION ${CMAKE_INSTALL_DATADIR}/zrwinsvr/examples)
# A failover pair: the keepalived example with its notify script, and the
# Pacemaker resource agent where Pacemaker looks for agents of provider zrwinsvr.
install(FILES packaging/keepalived/keepalived.conf.example DESTINATION ${CMAKE_INSTALL_DATADIR}/zrwinsvr/examples/keepalived)
install(PROGRAMS packaging/keepalived/zrwinsvr-notify DESTINATION ${CMAKE_INSTALL_DATADIR}/zrwinsvr/examples/keepalived)
install(PROGRAMS packaging/ocf/zrwinsvr DESTINATION lib/ocf/resource.d/zrwinsvr)
install(FILES resources/zrstatus.hlp DESTINATION ${CMAKE_INSTALL_DATADIR}/zrwinsvr)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The manual pages (roff, written once in packaging/man) and the changelog,
# compressed as Debian ships them (gzip -9n: no name or time inside, so the
# same sources give the same bytes).
set(ZR_GZ_DIR ${CMAKE_BINARY_DIR}/packaging/gz)
set(zr_gz_outputs)
foreach(src man/zrwinsvr.8 man/zrwinsvr-idmap.8 man/zrwinsvr-exports.5 debian/changelog)
  get_filename_component(name ${src} NAME)
  set(out ${ZR_GZ_DIR}/${name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZR_GZ_DIR}
    COMMAND sh -c "gzip -9n < \"$1\" > \"$2\"" sh ${CMAKE_SOURCE_DIR}/packaging/${src} ${out}
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/${src} VERBATIM)
  list(APPEND zr_gz_outputs ${out})
endforeach()
add_custom_target(zr_packaging_docs ALL DEPENDS ${zr_gz_outputs})
install(FILES ${ZR_GZ_DIR}/zrwinsvr.8.gz ${ZR_GZ_DIR}/zrwinsvr-idmap.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${ZR_GZ_DIR}/zrwinsvr-exports.5.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(FILES packaging/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${ZR_GZ_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The PAM service of the PCNFSD logons, when this tree has it.
if(EXISTS ${CMAKE_SOURCE_DIR}/packaging/pam.d/zrwinsvr)
  install(FILES packaging/pam.d/zrwinsvr DESTINATION /etc/pam.d)
  set(ZR_PAM_CONFFILE "/etc/pam.d/zrwinsvr\n")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zrwinsvr)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "zrwinsvr developers <zrwinsvr@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "NFS server for NT-style volumes (NFS 2/3, MOUNT, NLM, NSM, PCNFSD)")
set(CPACK_PACKAGE_DESCRIPTION "zrwinsvr serves Linux directories, declared as NT drive letters with NTFS,
FAT or CDFS behaviour, and CUPS printer queues to UNIX and PC-NFS clients.
On UDP and TCP port 2049 it answers NFS versions 2 and 3, MOUNT, the lock
manager and the status monitor, and PCNFSD logons (through PAM) and
printing (through CUPS), registered with rpcbind. Clients see DOS
attributes, 8.3 short names, security descriptors, uid and gid maps to
accounts and mandatory byte-range locks.
.
The package brings the systemd unit zrwinsvr.service (hardened, Type=notify,
alias VIVUVIViziri.service), the mapping tool zrwinsvr-idmap, a sample
registry in /etc/zrwinsvr and the manual pages.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "rpcbind, init-system-helpers (>= 1.52)")
# Stripped binaries; their debug symbols go to zrwinsvr-dbgsym (a .ddeb,
# by build id), which CPack splits off and strips.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/fix_dbgsym.cmake)
# Files under /etc are the administrator's once installed.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "/etc/zrwinsvr/registry.reg\n${ZR_PAM_CONFFILE}")
# The maintainer scripts enable the unit and have systemd reload its units.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/conffiles
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
