# The field's SeedLink clients (slinktool, slarchive, libslink's slclient)
# for the tests that run them against tarvik-seedlink. Their source archives
# live outside the tree; they are built once, by a test fixture, into one
# folder that every preset shares.
#
# Gives TARVIK_PEERS_FOUND (the archives are there), TARVIK_PEERS_BIN (where
# the programs will be) and the fixture sl_peers that the tests require.
set(TARVIK_PEERS_DIR "${PROJECT_SOURCE_DIR}/../shared/peers" CACHE PATH
    "Source archives of the field's SeedLink tools and their build.sh")
set(TARVIK_PEERS_BUILD "${PROJECT_SOURCE_DIR}/build/peers" CACHE PATH
    "Where the field's SeedLink tools are built, once for every preset")

set(TARVIK_PEERS_BIN ${TARVIK_PEERS_BUILD}/bin)
set(TARVIK_PEERS_WHY "${TARVIK_PEERS_DIR} is not there: the field's SeedLink clients are not tested")
if(EXISTS ${TARVIK_PEERS_DIR}/build.sh)
  set(TARVIK_PEERS_FOUND TRUE)
  add_test(NAME sl_peers_setup
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/peers_build.sh ${TARVIK_PEERS_DIR} ${TARVIK_PEERS_BUILD})
  set_tests_properties(sl_peers_setup PROPERTIES FIXTURES_SETUP sl_peers LABELS "seedlink;peers"
                       TIMEOUT 1200 SKIP_RETURN_CODE 77)
else()
  set(TARVIK_PEERS_FOUND FALSE)
  message(STATUS "${TARVIK_PEERS_WHY}")
  # Said by ctest as a skip, so that no run passes over it in silence.
  add_test(NAME sl_peers COMMAND sh -c "echo \"$1\"; exit 77" sh "${TARVIK_PEERS_WHY}")
  set_tests_properties(sl_peers PROPERTIES LABELS "seedlink;peers" SKIP_RETURN_CODE 77)
endif()
