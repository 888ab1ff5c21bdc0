# Installation, the service definitions and the Debian package.
#
# The service definitions name the daemon by its installed path, so they are generated for the
# install prefix given at configure time; the Debian package needs a tree configured with
# -DCMAKE_INSTALL_PREFIX=/usr, and cpack refuses any other (cmake/PackagePrefix.cmake). The
# engine executable (QUILLMAR_BASE/sing-box) is not part of this build and is placed there by the
# installation.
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
configure_file(packaging/quillmar-helper.socket.in ${_packaging}/quillmar-helper.socket @ONLY)
configure_file(packaging/app.quillmar.helper.plist.in ${_packaging}/app.quillmar.helper.plist @ONLY)

# Manual pages, the changelog and the like are installed compressed, as Debian wants them and man
# reads them everywhere.
function(quillmar_gzip source target)
  execute_process(COMMAND gzip -9nc ${source} OUTPUT_FILE ${target} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${source} failed")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
endfunction()

foreach(page quillmarctl.1 quillmar-helper.8)
  configure_file(packaging/man/${page}.in ${_packaging}/${page} @ONLY)
  quillmar_gzip(${_packaging}/${page} ${_packaging}/${page}.gz)
endforeach()

install(TARGETS quillmar-helper DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS quillmarctl DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${_packaging}/quillmarctl.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_packaging}/quillmar-helper.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES packaging/completions/quillmarctl.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME quillmarctl)
if(APPLE)
  install(FILES packaging/completions/_quillmarctl DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
else()
  install(FILES packaging/completions/_quillmarctl DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
endif()
# The daemon makes a missing run directory itself; made here, it is root's from the start. The
# Debian package creates it in its postinst instead, since a package ships nothing in /opt.
install(DIRECTORY DESTINATION "${QUILLMAR_RUN}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
        COMPONENT run)
if(APPLE)
  install(FILES ${_packaging}/app.quillmar.helper.plist DESTINATION /Library/LaunchDaemons)
else()
  install(FILES ${_packaging}/quillmar-helper.service ${_packaging}/quillmar-helper.socket DESTINATION lib/systemd/system)
  quillmar_gzip(${CMAKE_SOURCE_DIR}/packaging/debian/changelog ${_packaging}/changelog.Debian.gz)
  install(FILES packaging/debian/copyright ${_packaging}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quillmar-helper)
endif()

# The install manifest lists the paths without the DESTDIR they were installed under, so the
# DESTDIR of a whole install (the one that writes install_manifest.txt; cpack's writes one of its
# own) is kept beside it for the uninstall target.
install(CODE "if(NOT CMAKE_INSTALL_COMPONENT)
  file(WRITE \"${CMAKE_BINARY_DIR}/install_manifest_destdir.txt\" \"\$ENV{DESTDIR}\")
endif()")

# The engine is placed by hand, so a first installation has none: a whole install (cpack's installs
# a component) says so, as the package's postinst does.
install(CODE "if(NOT CMAKE_INSTALL_COMPONENT AND NOT EXISTS \"\$ENV{DESTDIR}${QUILLMAR_BASE}/sing-box\")
  message(NOTICE \"No engine at ${QUILLMAR_BASE}/sing-box yet, so no connect can succeed: put sing-box \"
                 \"1.12.0 or later, built with with_gvisor, there (README, The engine); quillmarctl doctor checks it\")
endif()")

# Removes what `cmake --install` put in place, as install_manifest.txt lists it.
add_custom_target(
  uninstall
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${CMAKE_BINARY_DIR}/install_manifest.txt -DRUN=${QUILLMAR_RUN} -P
          ${CMAKE_SOURCE_DIR}/cmake/Uninstall.cmake
  VERBATIM)

set(CPACK_PACKAGE_NAME quillmar-helper)
set(CPACK_PACKAGE_VENDOR Quillmar)
set(CPACK_PACKAGE_CONTACT "Quillmar <support@quillmar.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "The privileged daemon of the Quillmar VPN client: it runs the sing-box\n\
engine and keeps the packet filter in step with the connection.\n\
quillmarctl controls it from the command line.")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
list(JOIN QUILLMAR_STAND_INS ", " CPACK_QUILLMAR_STAND_INS)
if(NOT APPLE)
  set(CPACK_GENERATOR DEB)
endif()
# Everything but the run directory, which the postinst creates.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};Unspecified;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# dpkg-shlibdeps adds the shared libraries (libcurl, utf8proc, libnftables) with their versions;
# named here is what the daemon needs at run time besides them: the trust store for the server-list
# fetch, the tools it runs (pkill and pgrep) and nft for the unit's clean-up after a crash.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates, nftables, procps")
foreach(script postinst prerm postrm)
  configure_file(packaging/debian/${script}.in ${_packaging}/debian/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_packaging}/debian/postinst ${_packaging}/debian/prerm
                                      ${_packaging}/debian/postrm)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/PackagePrefix.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
