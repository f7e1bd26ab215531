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
# The PAM service of the PCNFSD logons, when this tree has it.
if(EXISTS ${CMAKE_SOURCE_DIR}/packaging/pam.d/zrwinsvr)
  install(FILES packaging/pam.d/zrwinsvr DESTINATION /etc/pam.d)
  set(ZR_PAM_CONFFILE "/etc/pam.d/zrwinsvr\n")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zrwinsvr)
set(CPACK_PACKAGE_VERSION 0.1.0)
set(CPACK_PACKAGE_CONTACT "zrwinsvr developers <zrwinsvr@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "NFS server for NT-style volumes (NFS 2/3, MOUNT, NLM, NSM, PCNFSD)")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "rpcbind")
# Files under /etc are the administrator's once installed.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "/etc/zrwinsvr/registry.reg\n${ZR_PAM_CONFFILE}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/conffiles)
include(CPack)
