# The live view of tarvik-seedlink: the page, its stylesheet and one script
# bundled with esbuild from the npm packages pinned in package-lock.json,
# installed with `npm ci` into the build tree and built into the server as a
# table of files. Included by seedlink/CMakeLists.txt; sets
# TARVIK_WEB_ASSETS_SOURCE to the C++ source of that table (an empty one
# when the page is not built) and TARVIK_WEB_BUILT.
option(TARVIK_BUILD_WEB "Build the live view into tarvik-seedlink (needs Node and npm, and the npm registry)" ON)

set(TARVIK_WEB_DIR ${PROJECT_SOURCE_DIR}/web)
set(TARVIK_WEB_BUILD ${CMAKE_BINARY_DIR}/web)
set(TARVIK_WEB_BUILT OFF)
set(TARVIK_WEB_ASSETS_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/sl_web_none.cpp)

if(NOT TARVIK_BUILD_WEB)
  message(STATUS "tarvik-seedlink live view: off (TARVIK_BUILD_WEB); the server answers / with 404")
  return()
endif()
find_program(TARVIK_NODE node)
find_program(TARVIK_NPM npm)
if(NOT TARVIK_NODE OR NOT TARVIK_NPM)
  message(STATUS "tarvik-seedlink live view: not built, Node or npm not found (Debian: nodejs, npm); the server answers / with 404")
  return()
endif()
message(STATUS "tarvik-seedlink live view: built with ${TARVIK_NODE}")

# npm ci works in a copy of the package files, so that node_modules lands in
# the build tree and the source tree stays clean. Install scripts are not
# run: esbuild's binary comes as a package of its own.
set(tarvik_web_pkg ${TARVIK_WEB_BUILD}/pkg)
set(tarvik_web_stamp ${tarvik_web_pkg}/node_modules/.package-lock.json)
file(MAKE_DIRECTORY ${tarvik_web_pkg})
add_custom_command(OUTPUT ${tarvik_web_stamp}
  COMMAND ${CMAKE_COMMAND} -E copy ${TARVIK_WEB_DIR}/package.json ${TARVIK_WEB_DIR}/package-lock.json ${tarvik_web_pkg}
  COMMAND ${TARVIK_NPM} ci --ignore-scripts --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${tarvik_web_stamp}
  WORKING_DIRECTORY ${tarvik_web_pkg}
  DEPENDS ${TARVIK_WEB_DIR}/package.json ${TARVIK_WEB_DIR}/package-lock.json
  COMMENT "npm ci: the live view's packages"
  VERBATIM)

file(GLOB tarvik_web_js CONFIGURE_DEPENDS ${TARVIK_WEB_DIR}/src/*.js)
set(TARVIK_WEB_ASSETS_SOURCE ${TARVIK_WEB_BUILD}/sl_web_assets.cpp)
add_custom_command(OUTPUT ${TARVIK_WEB_ASSETS_SOURCE}
  COMMAND ${TARVIK_NODE} ${TARVIK_WEB_DIR}/build.mjs
    --modules ${tarvik_web_pkg}/node_modules
    --out ${TARVIK_WEB_BUILD}/dist
    --cpp ${TARVIK_WEB_ASSETS_SOURCE}
  BYPRODUCTS ${TARVIK_WEB_BUILD}/dist/third-party.txt
  DEPENDS ${tarvik_web_stamp} ${TARVIK_WEB_DIR}/build.mjs ${TARVIK_WEB_DIR}/index.html
    ${TARVIK_WEB_DIR}/tarvik.css ${tarvik_web_js}
  COMMENT "esbuild: the live view"
  VERBATIM)
set(TARVIK_WEB_BUILT ON)
# The licences of the npm packages inside the script go with the server.
install(FILES ${TARVIK_WEB_BUILD}/dist/third-party.txt
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tarvik-seedlink COMPONENT seedlink)
# Where the tests find playwright-core.
set(TARVIK_WEB_MODULES ${tarvik_web_pkg}/node_modules)
