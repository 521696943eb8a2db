# Where `cmake --install` puts what is not a program. Every path follows the
# install prefix and DESTDIR:
#   TARVIK_INSTALL_UNITDIR    systemd units: relative to the prefix (default
#                             lib/systemd/system, which systemd also searches
#                             under /usr/local), or absolute; the package
#                             build passes the distribution's directory
#   CMAKE_INSTALL_SYSCONFDIR  the configuration file (GNUInstallDirs: etc);
#                             the package build passes /etc
# Included before the subdirectories, so that each can install its units
# with tarvik_install_unit.
#
# Install components, one per Debian package (cmake/packaging.cmake):
# daemon (tarvik), tools (tarvik-tools) and seedlink (tarvik-seedlink).
# Rules without a COMPONENT belong to the daemon; the top level makes the
# tools' folder default to tools.
set(TARVIK_INSTALL_UNITDIR lib/systemd/system CACHE STRING
  "systemd unit directory: relative to the install prefix, or absolute")
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME daemon)

# tarvik_install_unit(TEMPLATE COMPONENT component)
# Installs the systemd unit TEMPLATE (its name without a trailing .in) into
# TARVIK_INSTALL_UNITDIR. @TARVIK_BINDIR@, @TARVIK_SBINDIR@ and
# @TARVIK_SYSCONFDIR@ in it become absolute directories under the prefix the
# install is made with (`cmake --install --prefix`, or /usr for a package):
# where the programs will be when the unit runs, without DESTDIR.
function(tarvik_install_unit template)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "COMPONENT" "")
  if(NOT arg_COMPONENT)
    message(FATAL_ERROR "tarvik_install_unit(${template}): COMPONENT missing")
  endif()
  cmake_path(GET template FILENAME name)
  string(REGEX REPLACE "[.]in$" "" name "${name}")
  # Made at install time into a folder of its own for each prefix and
  # DESTDIR, so that installs side by side (tests, packages) do not mix.
  install(CODE "
    set(_tarvik_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    set(_tarvik_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
    set(_tarvik_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")
    set(_tarvik_UNITDIR \"${TARVIK_INSTALL_UNITDIR}\")
    foreach(dir BINDIR SBINDIR SYSCONFDIR UNITDIR)
      set(path \"\${_tarvik_\${dir}}\")
      if(NOT IS_ABSOLUTE \"\${path}\")
        set(path \"\${CMAKE_INSTALL_PREFIX}/\${path}\")
      endif()
      cmake_path(NORMAL_PATH path)
      string(REGEX REPLACE \"(.)/$\" \"\\\\1\" TARVIK_\${dir} \"\${path}\")
    endforeach()
    string(SHA1 _tarvik_key \"\$ENV{DESTDIR}|\${CMAKE_INSTALL_PREFIX}\")
    set(_tarvik_unit \"${CMAKE_BINARY_DIR}/units/\${_tarvik_key}/${name}\")
    configure_file(\"${template}\" \"\${_tarvik_unit}\" @ONLY)
    file(INSTALL DESTINATION \"\${TARVIK_UNITDIR}\" TYPE FILE FILES \"\${_tarvik_unit}\")"
    COMPONENT ${arg_COMPONENT})
endfunction()
