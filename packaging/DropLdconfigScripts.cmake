# Run by cpack after it has written the package (CPACK_POST_BUILD_SCRIPTS).
# CPack's DEB generator adds a postinst and a postrm that run ldconfig as soon
# as a library lies in a directory below /usr/lib; ours are private modules
# that ldconfig never looks at, and lintian rightly asks for no such scripts.
# They are dropped (only when they do nothing else) and the package rebuilt.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  foreach(script postinst postrm)
    if(NOT EXISTS "${tree}/DEBIAN/${script}")
      continue()
    endif()
    file(READ "${tree}/DEBIAN/${script}" text)
    string(REGEX REPLACE "[ \t\n]+" " " text "${text}")
    if(NOT text MATCHES "^#!/bin/sh set -e if \\[ \"\\$1\" = \"[a-z]+\" \\]; then ldconfig fi ?$")
      message(FATAL_ERROR "${deb}: ${script} does more than ldconfig: ${text}")
    endif()
    file(REMOVE "${tree}/DEBIAN/${script}")
  endforeach()
  execute_process(COMMAND dpkg-deb --root-owner-group --build "${tree}" "${deb}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
