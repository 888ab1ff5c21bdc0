# Read by cpack. A Debian package keeps its files under /usr; one made from a tree configured for
# another prefix (the default is /usr/local) would put them there and name those paths in its unit.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "this tree is configured for ${CPACK_PACKAGING_INSTALL_PREFIX}; a Debian package "
                      "needs /usr: configure with -DCMAKE_INSTALL_PREFIX=/usr, build, then run cpack")
endif()
# A package is installed to reach the service: one built with stand-ins for its endpoint or key
# (cmake/BuildSettings.cmake) would install a helper whose every connect fails. Tests that only
# install and inspect a package say so with: cpack -D CPACK_QUILLMAR_TEST_PACKAGE=ON
if(CPACK_QUILLMAR_STAND_INS AND NOT CPACK_QUILLMAR_TEST_PACKAGE)
  message(FATAL_ERROR "this tree is configured with stand-ins for the service's settings (${CPACK_QUILLMAR_STAND_INS}), "
                      "and a helper packaged with them cannot connect: configure with the service's own "
                      "-DQUILLMAR_API and -DQUILLMAR_OBF_KEY. Only for a package that tests install: "
                      "cpack -D CPACK_QUILLMAR_TEST_PACKAGE=ON")
endif()
# A package that only tests install says so in its version, which sorts below the release of the
# same number (1.0.3~test-1 comes before 1.0.3-1): it can neither pass as that release nor replace
# it on an upgrade.
if(CPACK_QUILLMAR_TEST_PACKAGE)
  set(CPACK_DEBIAN_PACKAGE_VERSION "${CPACK_PACKAGE_VERSION}~test")
endif()
