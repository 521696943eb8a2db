# Read by cpack before it makes each package. dpkg-shlibdeps looks the
# programs' libraries up in the packages of the architecture DEB_HOST_ARCH
# names: for the armhf build, Debian's multiarch armhf packages
# (scripts/deps armhf), so the board's package names and versions come out.
set(ENV{DEB_HOST_ARCH} "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
