# Read by cpack. A Debian package keeps its files under /usr; one made from a tree configured for
# another prefix (the default is /usr/local) would put them there and name those paths in its unit.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "this tree is configured for ${CPACK_PACKAGING_INSTALL_PREFIX}; a Debian package "
                      "needs /usr: configure with -DCMAKE_INSTALL_PREFIX=/usr, build, then run cpack")
endif()
