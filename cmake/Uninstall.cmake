# The uninstall target: removes every file that `cmake --install` wrote, as MANIFEST lists it.
# The run directory RUN, with the engine configuration and the logs, stays, as a package removal
# keeps it; a purge removes it too.
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "${MANIFEST} does not exist: nothing was installed from this tree")
endif()
file(STRINGS "${MANIFEST}" installed)
foreach(path IN LISTS installed)
  if(EXISTS "$ENV{DESTDIR}${path}" OR IS_SYMLINK "$ENV{DESTDIR}${path}")
    message(STATUS "Removing $ENV{DESTDIR}${path}")
    file(REMOVE "$ENV{DESTDIR}${path}")
  endif()
endforeach()
message(STATUS "Kept ${RUN}, the run directory; remove it with: rm -rf '${RUN}'")
