# Installation, the service definitions and the Debian package.
#
# The service definitions name the daemon by its installed path, so they are generated for the
# install prefix given at configure time; a package for a distribution is configured with
# -DCMAKE_INSTALL_PREFIX=/usr. The engine executable (QUILLMAR_BASE/sing-box) is not part of this
# build and is placed there by the installation.
include(GNUInstallDirs)

set(QUILLMAR_RUN "${QUILLMAR_BASE}/run")
set(QUILLMAR_HELPER_PATH "${CMAKE_INSTALL_FULL_SBINDIR}/quillmar-helper")
# Seconds from SIGTERM to SIGKILL, three times the longest stop: the operation under way ends
# within a second (a fetch is aborted, the start-up wait cut short) or, stopping an engine, within
# 3 s; then the disconnect stops the engine within 3 s. The two engine stops never add up, so a
# stop takes at most about 4 s and a few tool runs.
set(QUILLMAR_STOP_TIMEOUT 15)

set(_packaging ${CMAKE_BINARY_DIR}/packaging)
configure_file(packaging/quillmar-helper.service.in ${_packaging}/quillmar-helper.service @ONLY)
configure_file(packaging/app.quillmar.helper.plist.in ${_packaging}/app.quillmar.helper.plist @ONLY)
configure_file(packaging/debian/postinst.in ${_packaging}/postinst @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE
               OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS quillmar-helper DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS quillmarctl DESTINATION ${CMAKE_INSTALL_BINDIR})
# The launcher opens the log in the run directory before the daemon could create it.
install(DIRECTORY DESTINATION "${QUILLMAR_RUN}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
if(APPLE)
  install(FILES ${_packaging}/app.quillmar.helper.plist DESTINATION /Library/LaunchDaemons)
else()
  install(FILES ${_packaging}/quillmar-helper.service DESTINATION lib/systemd/system)
endif()

set(CPACK_PACKAGE_NAME quillmar-helper)
set(CPACK_PACKAGE_VENDOR Quillmar)
set(CPACK_PACKAGE_CONTACT "Quillmar <support@quillmar.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "The privileged daemon of the Quillmar VPN client: it runs the sing-box engine and keeps the \
packet filter in step with the connection. quillmarctl controls it from the command line.")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
if(NOT APPLE)
  set(CPACK_GENERATOR DEB)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# dpkg-shlibdeps adds the shared libraries with their versions; named here are what the daemon
# needs at run time whatever the linker kept: its two libraries, the trust store for the
# server-list fetch, and the tools it runs (nft, ifconfig, pkill and pgrep).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, libutf8proc2, ca-certificates, nftables, net-tools, procps")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_packaging}/postinst ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
