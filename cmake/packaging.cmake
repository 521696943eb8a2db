# Installation beside the daemon (systemd unit, sample configuration, manual
# page, Debian documents) and the Debian package, built with CPack:
#   cmake -S . -B build/pkg -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
#   cmake --build build/pkg && (cd build/pkg && cpack -G DEB)
# scripts/package does this for amd64 and, with cmake/armhf.cmake, for armhf.
# The package installs under /usr; the unit and the configuration go to the
# places systemd and the daemon look for them, whatever the prefix.
set(TARVIK_PKG_DIR ${CMAKE_CURRENT_LIST_DIR}/../packaging)
cmake_path(NORMAL_PATH TARVIK_PKG_DIR)

set(TARVIK_SYSTEMD_UNIT_DIR /lib/systemd/system CACHE PATH "Where the package puts tarvik.service")
set(TARVIK_DEB_MAINTAINER "tarvik developers <tarvik@example.org>" CACHE STRING "Maintainer field of the Debian package")

install(FILES ${TARVIK_PKG_DIR}/tarvik.service DESTINATION ${TARVIK_SYSTEMD_UNIT_DIR})
# The daemon reads this fixed path; the package marks it as a configuration
# file (packaging/debian/conffiles), so local edits survive upgrades. A plain
# `cmake --install` keeps an existing one as well.
install(CODE "
  if(EXISTS \"\$ENV{DESTDIR}/etc/tarvik.conf\")
    message(STATUS \"Keeping: \$ENV{DESTDIR}/etc/tarvik.conf\")
  else()
    file(INSTALL DESTINATION /etc TYPE FILE FILES \"${TARVIK_PKG_DIR}/tarvik.conf\")
  endif()")

# Manual page and changelog, compressed as Debian wants them (gzip -9n: no
# name or time stamp, so the package is reproducible).
find_program(TARVIK_GZIP gzip REQUIRED)
set(TARVIK_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PROJECT_NAME})
set(VERSION ${PROJECT_VERSION})
set(MAINTAINER ${TARVIK_DEB_MAINTAINER})
configure_file(${TARVIK_PKG_DIR}/tarvik.8 ${CMAKE_BINARY_DIR}/packaging/tarvik.8 @ONLY)
configure_file(${TARVIK_PKG_DIR}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
unset(VERSION)
unset(MAINTAINER)
foreach(doc tarvik.8 changelog)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/${doc}.gz
    COMMAND ${TARVIK_GZIP} -9nf -k ${doc}
    DEPENDS ${CMAKE_BINARY_DIR}/packaging/${doc}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/packaging
    VERBATIM)
endforeach()
add_custom_target(tarvik_docs ALL DEPENDS
  ${CMAKE_BINARY_DIR}/packaging/tarvik.8.gz ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/tarvik.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz ${TARVIK_PKG_DIR}/copyright
  DESTINATION ${TARVIK_DOC_DIR})
install(FILES ${TARVIK_PKG_DIR}/debian/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${PROJECT_NAME})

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
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT ${TARVIK_DEB_MAINTAINER})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "data logger for a six-channel 24-bit ADC board")
# CPack puts the summary first and indents these lines; an empty line
# becomes a paragraph break.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "tarvik records the ADC board's one frame a second under /home/data, as
daily text files and hourly binary files, shows the newest values on a
40x4 character LCD over I2C, and sets the system clock from the board's
time once a minute.

The package holds the daemon, its systemd unit and a sample
/etc/tarvik.conf.")
if(TARGET tarvik-data)
  string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "\n\nThe data tool tarvik-data reads, checks and converts the recorded data\nfiles.")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS gnuplot-nox)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TARVIK_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TARVIK_DEB_MAINTAINER})
# Library dependencies. A native build takes them from the binaries' imports
# (dpkg-shlibdeps). For the cross build dpkg-shlibdeps only knows the cross
# toolchain's library packages, whose names are not the board's, so the
# board's packages are named here; scripts/package checks that the armhf
# daemon asks for no newer glibc symbol version than TARVIK_DEB_GLIBC.
set(TARVIK_DEB_GLIBC 2.34)
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${TARVIK_DEB_GLIBC}), libgcc-s1 (>= 3.5), libstdc++6 (>= 12)")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${TARVIK_PKG_DIR}/debian/conffiles
  ${TARVIK_PKG_DIR}/debian/postinst
  ${TARVIK_PKG_DIR}/debian/prerm
  ${TARVIK_PKG_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_TARVIK_OBJCOPY ${CMAKE_OBJCOPY})
set(CPACK_PRE_BUILD_SCRIPTS ${TARVIK_PKG_DIR}/strip-comment.cmake)
include(CPack)
