# Run by `cmake --install` (and so by cpack): writes the desktop entry, the
# autostart entry and the D-Bus service with the program's path under the
# prefix being installed to, so that `--prefix` anywhere gives entries that
# start the program installed beside them, and the manual pages naming the
# files where this install puts them.
# The two desktop entries come with their translations merged in by the build
# (po/CMakeLists.txt, in TORVANE_ENTRY_TRANSLATED).
# Set by the install rule: TORVANE_ENTRY_SOURCE, TORVANE_ENTRY_TRANSLATED, TORVANE_ENTRY_STAGE,
# AppIdentifier, PROJECT_VERSION, AgentPreferencesPath, AgentLaunchDaemonPath, GZIP.
set(CMAKE_INSTALL_FULL_BINDIR "${CMAKE_INSTALL_PREFIX}/bin")
set(CMAKE_INSTALL_FULL_DATADIR "${CMAKE_INSTALL_PREFIX}/share")
# The rule GNUInstallDirs applies: /usr keeps its configuration in /etc.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(sysconfdir "/etc")
else()
  set(sysconfdir "${CMAKE_INSTALL_PREFIX}/etc")
endif()

# One staging folder per destination, removed afterwards: installs to several
# prefixes at once (the tests run in parallel) must not write each other's files.
string(MD5 key "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(stage "${TORVANE_ENTRY_STAGE}/${key}")

set(entries
  "desktop-entry.desktop.in|${CMAKE_INSTALL_PREFIX}/share/applications|${TORVANE_ENTRY_TRANSLATED}"
  "autostart.desktop.in|${sysconfdir}/xdg/autostart|${TORVANE_ENTRY_TRANSLATED}"
  "dbus.service.in|${CMAKE_INSTALL_PREFIX}/share/dbus-1/services|${TORVANE_ENTRY_SOURCE}")
foreach(entry IN LISTS entries)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 template)
  list(GET parts 1 destination)
  list(GET parts 2 folder)
  string(REGEX REPLACE "^.*(\\.[a-z]+)\\.in$" "\\1" suffix "${template}")
  string(REGEX REPLACE "\\.[a-z]+\\.in$" "" kind "${template}")
  set(staged "${stage}/${kind}/${AppIdentifier}${suffix}")
  configure_file("${folder}/${template}" "${staged}" @ONLY)
  file(INSTALL DESTINATION "${destination}" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${staged}")
endforeach()
set(CMAKE_INSTALL_FULL_SYSCONFDIR "${sysconfdir}")

# The sign-on daemon's units, naming the programs under this prefix.
foreach(unit torvane-pssod.service torvane-pssod.socket torvane-psso-register.service)
  configure_file("${TORVANE_ENTRY_SOURCE}/${unit}.in" "${stage}/systemd/${unit}" @ONLY)
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${stage}/systemd/${unit}")
endforeach()

# Compressed as Debian wants them (gzip -n: no name or time stamp, so the bytes
# depend on the text and the prefix only).
foreach(page TorvaneDesktop.1 torvane-psso.1 torvane-pssod.8 pam_torvane.8)
  string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section "${page}")
  configure_file("${TORVANE_ENTRY_SOURCE}/${page}.in" "${stage}/man/${page}" @ONLY)
  execute_process(COMMAND "${GZIP}" -9nf "${stage}/man/${page}" RESULT_VARIABLE gzipped)
  if(NOT gzipped EQUAL 0)
    message(FATAL_ERROR "gzip ${stage}/man/${page}: ${gzipped}")
  endif()
  file(INSTALL DESTINATION "${CMAKE_INSTALL_FULL_DATADIR}/man/man${section}" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${stage}/man/${page}.gz")
endforeach()
file(REMOVE_RECURSE "${stage}")
