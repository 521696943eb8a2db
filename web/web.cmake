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
set(TARVIK_WEB_ASSETS_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/net/sl_web_none.cpp)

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

# The npm packages are installed once for every build tree, into the store
# TARVIK_NPM_STORE (cmake/npm_store.sh), in an entry named after the lock
# file: the trees of all presets bundle from the same node_modules, and the
# browser tests take playwright-core from there. A new lock file gets a new
# entry (and CMake runs again to name it). Install scripts are not run:
# esbuild's binary comes as a package of its own.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TARVIK_WEB_DIR}/package-lock.json)
file(SHA256 ${TARVIK_WEB_DIR}/package-lock.json tarvik_web_lock)
string(SUBSTRING ${tarvik_web_lock} 0 16 tarvik_web_lock)
set(tarvik_web_pkg ${TARVIK_NPM_STORE}/web-${tarvik_web_lock})
set(tarvik_web_stamp ${tarvik_web_pkg}/complete)
add_custom_command(OUTPUT ${tarvik_web_stamp}
  COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/npm_store.sh ${tarvik_web_pkg} ${TARVIK_WEB_DIR} --ignore-scripts
  DEPENDS ${TARVIK_WEB_DIR}/package.json ${TARVIK_WEB_DIR}/package-lock.json
  COMMENT "npm ci: the live view's packages (once for every build tree)"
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
