# Installation beside the programs (systemd units, sample configuration,
# manual page, Debian documents) and the Debian packages, built with CPack:
#   cmake -S . -B build/pkg -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
#         -DCMAKE_INSTALL_SYSCONFDIR=/etc -DTARVIK_INSTALL_UNITDIR=/usr/lib/systemd/system
#   cmake --build build/pkg && (cd build/pkg && cpack -G DEB)
# scripts/package does this for amd64 and, with cmake/armhf.cmake, for armhf.
# Every path follows the install prefix (cmake/install_dirs.cmake); the
# packages install under /usr with the configuration in /etc, and their
# units under /usr/lib/systemd/system, where Debian 12 and 13 both look
# (Debian 13 makes /lib a link to usr/lib, and its lintian and dpkg object to
# files installed through the link).
#
# One package per install component:
#   tarvik           daemon: the daemon, its unit, the prune timer and
#                    service, the configuration, man 8; enables and starts
#                    the daemon and the timer
#   tarvik-tools     tools: tarvik-data and man 1; no unit, no maintainer
#                    script, so it installs anywhere and starts nothing
#   tarvik-seedlink  seedlink: tarvik-seedlink, its unit and man 8, what the
#                    seedlink folder installs with COMPONENT seedlink; the
#                    package enables and starts the units named in
#                    TARVIK_SEEDLINK_UNITS; built when that component exists
set(TARVIK_PKG_DIR ${CMAKE_CURRENT_LIST_DIR}/../packaging)
cmake_path(NORMAL_PATH TARVIK_PKG_DIR)

set(TARVIK_DEB_MAINTAINER "tarvik developers <tarvik@example.org>" CACHE STRING "Maintainer field of the Debian packages")
set(TARVIK_SEEDLINK_UNITS tarvik-seedlink.service CACHE STRING "Units the tarvik-seedlink package enables and starts")
# The Debian release the packages are for. They install and run the same on
# 12 and 13; only their lintian overrides differ: Debian 12's lintian wants
# an init.d script beside each service, a remark that Debian 13's lintian no
# longer knows and whose override it rejects as an unknown tag.
# Default: this machine's release.
set(tarvik_os_version 12)
if(EXISTS /etc/os-release)
  file(STRINGS /etc/os-release tarvik_os_line REGEX "^VERSION_ID=")
  if(tarvik_os_line MATCHES "^VERSION_ID=\"?([0-9]+)")
    set(tarvik_os_version ${CMAKE_MATCH_1})
  endif()
endif()
set(TARVIK_DEB_RELEASE ${tarvik_os_version} CACHE STRING "Debian release the packages are for (12, 13)")

# The daemon's units. The daemon's package enables tarvik.service and the
# timer; tarvik-prune.service runs only from the timer (or by hand).
tarvik_install_unit(${TARVIK_PKG_DIR}/tarvik.service.in COMPONENT daemon)
tarvik_install_unit(${TARVIK_PKG_DIR}/tarvik-prune.service.in COMPONENT daemon)
tarvik_install_unit(${TARVIK_PKG_DIR}/tarvik-prune.timer COMPONENT daemon)

# The daemon reads /etc/tarvik.conf; the package marks it as a configuration
# file (packaging/debian/conffiles), so local edits survive upgrades. A plain
# `cmake --install` keeps an existing one as well.
install(CODE "
  set(dir \"${CMAKE_INSTALL_SYSCONFDIR}\")
  if(NOT IS_ABSOLUTE \"\${dir}\")
    set(dir \"\${CMAKE_INSTALL_PREFIX}/\${dir}\")
  endif()
  if(EXISTS \"\$ENV{DESTDIR}\${dir}/tarvik.conf\")
    message(STATUS \"Keeping: \$ENV{DESTDIR}\${dir}/tarvik.conf\")
  else()
    file(INSTALL DESTINATION \"\${dir}\" TYPE FILE FILES \"${TARVIK_PKG_DIR}/tarvik.conf\")
  endif()"
  COMPONENT daemon)

# Manual page and changelog, compressed as Debian wants them (gzip -9n: no
# name or time stamp, so the packages are reproducible).
find_program(TARVIK_GZIP gzip REQUIRED)
set(VERSION ${PROJECT_VERSION})
set(MAINTAINER ${TARVIK_DEB_MAINTAINER})
configure_file(${TARVIK_PKG_DIR}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
unset(VERSION)
unset(MAINTAINER)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${TARVIK_GZIP} -9nf -k changelog
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/packaging
  VERBATIM)
add_custom_target(tarvik_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
tarvik_man_page(${TARVIK_PKG_DIR}/tarvik.8 ${CMAKE_BINARY_DIR}/packaging/tarvik.8.gz tarvik_docs)
install(FILES ${CMAKE_BINARY_DIR}/packaging/tarvik.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
  COMPONENT daemon)

# The components this tree installs, and their packages.
get_cmake_property(tarvik_components COMPONENTS)
set(tarvik_packages daemon=tarvik)
foreach(c tools seedlink)
  if(c IN_LIST tarvik_components)
    list(APPEND tarvik_packages ${c}=tarvik-${c})
  endif()
endforeach()
if(NOT tools IN_LIST tarvik_components)
  message(STATUS "tarvik-tools is not built (no data tools): the tarvik package needs it")
endif()

# Every package carries the copyright, the changelog and, for Debian 12, its
# lintian overrides (packaging/debian/PACKAGE.lintian-overrides, where there
# is one).
foreach(p IN LISTS tarvik_packages)
  string(REGEX REPLACE "=.*" "" comp ${p})
  string(REGEX REPLACE ".*=" "" pkg ${p})
  install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz ${TARVIK_PKG_DIR}/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${pkg} COMPONENT ${comp})
  if(EXISTS ${TARVIK_PKG_DIR}/debian/${pkg}.lintian-overrides AND TARVIK_DEB_RELEASE VERSION_LESS 13)
    install(FILES ${TARVIK_PKG_DIR}/debian/${pkg}.lintian-overrides
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${pkg} COMPONENT ${comp})
  endif()
endforeach()

# Maintainer scripts of a package with units: enable and start UNITS on
# install, stop STOP on removal, forget UNITS and remove their state
# directories (the names after STATE, under /var/lib) on purge.
function(tarvik_maintainer_scripts pkg units stop)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" STATE)
  set(dir ${CMAKE_BINARY_DIR}/packaging/debian/${pkg})
  string(REPLACE ";" " " UNITS "${units}")
  string(REPLACE ";" " " STOP "${stop}")
  string(REPLACE ";" " " STATE "${arg_STATE}")
  foreach(s postinst prerm postrm)
    configure_file(${TARVIK_PKG_DIR}/debian/${s}.in ${dir}/${s} @ONLY
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
  set(tarvik_scripts ${dir}/postinst ${dir}/prerm ${dir}/postrm PARENT_SCOPE)
endfunction()

# Debian architecture of what this tree builds. The cross toolchain file names
# it; a native build asks dpkg.
if(NOT TARVIK_DEB_ARCH)
  find_program(TARVIK_DPKG dpkg)
  if(TARVIK_DPKG AND NOT CMAKE_CROSSCOMPILING)
    execute_process(COMMAND ${TARVIK_DPKG} --print-architecture
      OUTPUT_VARIABLE TARVIK_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(TARVIK_DEB_ARCH armhf)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(TARVIK_DEB_ARCH arm64)
  else()
    set(TARVIK_DEB_ARCH amd64)
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT ${TARVIK_DEB_MAINTAINER})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE ${PROJECT_NAME})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TARVIK_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TARVIK_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENTS_ALL)
foreach(p IN LISTS tarvik_packages)
  string(REGEX REPLACE "=.*" "" comp ${p})
  string(REGEX REPLACE ".*=" "" pkg ${p})
  string(TOUPPER ${comp} COMP)
  list(APPEND CPACK_COMPONENTS_ALL ${comp})
  set(CPACK_DEBIAN_${COMP}_PACKAGE_NAME ${pkg})
endforeach()

# Library dependencies come from the programs' imports (dpkg-shlibdeps),
# for the armhf build from Debian's multiarch armhf library packages
# (packaging/cpack-config.cmake). scripts/package checks that a package's
# libc6 dependency covers the newest glibc symbol version its programs use.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PROJECT_CONFIG_FILE ${TARVIK_PKG_DIR}/cpack-config.cmake)

# tarvik: the daemon. It depends on the tools of the same version, whose
# tarvik-data prune the timer runs.
tarvik_maintainer_scripts(tarvik "tarvik.service;tarvik-prune.timer"
  "tarvik.service;tarvik-prune.timer;tarvik-prune.service")
set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_EXTRA ${TARVIK_PKG_DIR}/debian/conffiles ${tarvik_scripts})
set(CPACK_DEBIAN_DAEMON_PACKAGE_DEPENDS "tarvik-tools (= ${PROJECT_VERSION})")
# CPack indents these lines; an empty line becomes a paragraph break.
set(CPACK_DEBIAN_DAEMON_DESCRIPTION "data logger for a six-channel 24-bit ADC board
tarvik records the ADC board's one frame a second under /home/data, as
daily text files and hourly binary files, shows the newest values on a
40x4 character LCD over I2C, and sets the system clock from the board's
time once a minute.

The package holds the daemon, its systemd unit (with a watchdog that
restarts a daemon whose board fell silent or whose card filled up), a
timer that removes the oldest days from the card when it fills, and a
sample /etc/tarvik.conf. It enables and starts the daemon and the timer.")

# tarvik-tools: the data tools, which start nothing.
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS gnuplot-nox)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "tools for the data files of the tarvik data logger
tarvik-data reads, checks, converts (miniSEED), plots and prunes the daily
text files and hourly binary files that the tarvik daemon records. It runs
anywhere the files are, for example on a desktop with copied data, and
installs no service.")

# tarvik-seedlink: a network service of its own, so a package of its own:
# installing it enables and starts tarvik-seedlink.service, which neither
# the daemon's package nor the tools' should do for everyone. It reads the
# files the daemon writes but runs without it (copied data, a test bench),
# so it only suggests it: a Recommends would pull in and start the daemon
# with it. libmseed comes from its imports, as for the tools.
if(seedlink IN_LIST tarvik_components)
  tarvik_maintainer_scripts(tarvik-seedlink "${TARVIK_SEEDLINK_UNITS}" "${TARVIK_SEEDLINK_UNITS}"
    STATE tarvik-seedlink)
  configure_file(${TARVIK_PKG_DIR}/debian/tarvik-seedlink.conffiles
    ${CMAKE_BINARY_DIR}/packaging/debian/tarvik-seedlink/conffiles COPYONLY)
  set(CPACK_DEBIAN_SEEDLINK_PACKAGE_CONTROL_EXTRA ${tarvik_scripts}
    ${CMAKE_BINARY_DIR}/packaging/debian/tarvik-seedlink/conffiles)
  # ssl-cert makes the snakeoil pair the TLS port uses until one is
  # configured, and the group that may read its key.
  set(CPACK_DEBIAN_SEEDLINK_PACKAGE_DEPENDS ssl-cert)
  set(CPACK_DEBIAN_SEEDLINK_PACKAGE_SUGGESTS tarvik)
  set(CPACK_DEBIAN_SEEDLINK_DESCRIPTION "SeedLink server for the data of the tarvik data logger
tarvik-seedlink follows the hourly binary files that the tarvik daemon
records and serves them live as miniSEED over SeedLink 3.1 and 4.0, on TCP
and on WebSocket, and over TLS with users who log in, to SeisComP,
ringserver, slarchive or a browser.

The package holds the server, its manual page, its configuration file
/etc/tarvik-seedlink.conf and its systemd unit, which runs it as an
unprivileged user of its own with read-only access to /home/data and the
TLS port on Debian's snakeoil certificate until another is configured. It
enables and starts the server.")
endif()

set(CPACK_TARVIK_OBJCOPY ${CMAKE_OBJCOPY})
set(CPACK_PRE_BUILD_SCRIPTS ${TARVIK_PKG_DIR}/strip-comment.cmake)
include(CPack)

# The install tree: every file under the prefix (and DESTDIR), the units as
# systemd reads them.
if(TARVIK_BUILD_TESTS)
  add_test(NAME install_tree
    COMMAND sh ${TARVIK_PKG_DIR}/test-install.sh ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR}
            ${CMAKE_BINARY_DIR}/install-test ${CMAKE_INSTALL_SBINDIR} ${CMAKE_INSTALL_BINDIR}
            ${CMAKE_INSTALL_SYSCONFDIR} ${CMAKE_INSTALL_MANDIR} ${CMAKE_INSTALL_DATAROOTDIR}
            ${TARVIK_INSTALL_UNITDIR} ${TARVIK_DEB_RELEASE})
  set_tests_properties(install_tree PROPERTIES LABELS packaging SKIP_RETURN_CODE 77)
  add_test(NAME units_verify
    COMMAND sh ${TARVIK_PKG_DIR}/test-units.sh ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR}
            ${CMAKE_BINARY_DIR}/units-test ${TARVIK_INSTALL_UNITDIR})
  set_tests_properties(units_verify PROPERTIES LABELS packaging SKIP_RETURN_CODE 77)
endif()
