# The uninstall target: removes every file that `cmake --install` wrote, as MANIFEST lists it,
# under the DESTDIR that install used (recorded beside the manifest), whatever DESTDIR this run
# has: the manifest's paths are the same as those of the host's own files.
# The run directory RUN, with the engine configuration and the logs, stays, as a package removal
# keeps it; a purge removes it too.
string(REGEX REPLACE "[.]txt$" "_destdir.txt" destdir_record "${MANIFEST}")
if(NOT EXISTS "${MANIFEST}" OR NOT EXISTS "${destdir_record}")
  message(FATAL_ERROR "${MANIFEST} or ${destdir_record} does not exist: nothing was installed from this tree")
endif()
file(READ "${destdir_record}" destdir)
if(NOT "$ENV{DESTDIR}" STREQUAL destdir)
  message(STATUS "Installed with DESTDIR '${destdir}': removing from there, not from DESTDIR '$ENV{DESTDIR}'")
endif()
file(STRINGS "${MANIFEST}" installed)
foreach(path IN LISTS installed)
  if(EXISTS "${destdir}${path}" OR IS_SYMLINK "${destdir}${path}")
    message(STATUS "Removing ${destdir}${path}")
    file(REMOVE "${destdir}${path}")
  endif()
endforeach()
file(REMOVE "${MANIFEST}" "${destdir_record}")
message(STATUS "Kept ${destdir}${RUN}, the run directory; remove it with: rm -rf '${destdir}${RUN}'")
