# Properties for every test that gtest_discover_tests found in a program,
# beyond what its PROPERTIES can carry (a list there, such as two labels, is
# split into separate words): a file read after the program's discovered
# tests sets them on all of them, by the list the discovery leaves in
# <target>_TESTS.
#   tarvik_gtest_properties(TARGET [LABELS LABEL...] [COST N])
# COST: ctest starts the costliest tests first when it runs several at once
# (without it, and without the times of an earlier run in the tree, a long
# test that comes late in the order runs on alone at the end).
function(tarvik_gtest_properties target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "COST" "LABELS")
  set(props)
  if(arg_LABELS)
    list(JOIN arg_LABELS ";" labels)
    string(APPEND props " LABELS \"${labels}\"")
  endif()
  if(arg_COST)
    string(APPEND props " COST ${arg_COST}")
  endif()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake)
  file(WRITE ${file} "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES${props})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
