# Run by CPack on the staged package tree before the package is made: removes
# the compilers' .comment sections (from the C runtime start files, which
# -fno-ident does not reach) from the installed programs, as Debian's own
# package builds do.
# Each package (install component) has a tree of its own below the
# temporary directory.
file(GLOB_RECURSE programs LIST_DIRECTORIES false ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*)
list(FILTER programs INCLUDE REGEX "/usr/s?bin/[^/]+$")
if(NOT programs)
  message(FATAL_ERROR "strip-comment: no program below ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(p IN LISTS programs)
  execute_process(COMMAND ${CPACK_TARVIK_OBJCOPY} --remove-section=.comment --remove-section=.note ${p}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objcopy failed on ${p}")
  endif()
endforeach()
