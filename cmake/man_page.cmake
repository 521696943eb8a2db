# Manual pages as installed: the page's title line given this release's
# version and date, so that every page of a release carries the same ones,
# then compressed as Debian wants them (gzip -9n: no name or time stamp, so
# the packages are reproducible). The pages in the tree carry the same
# values (the README's walk-through test checks them), so that man -l shows
# them too.
#
# In a build: include() this file, then tarvik_man_page(SRC OUT_GZ TARGET).
# As a script (cmake -P): -DSRC= -DDST= -DVERSION= -DDATE= writes DST.

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ ${SRC} page)
  # .TH NAME SECTION "DATE" "SOURCE" "MANUAL"
  string(REGEX REPLACE "(\\.TH [^ ]+ [0-9]+ )\"[^\"]*\" \"[^\"]*\""
         "\\1\"${DATE}\" \"tarvik ${VERSION}\"" page "${page}")
  file(WRITE ${DST} "${page}")
  return()
endif()

# The date of this release, as the packages' changelog gives it.
set(TARVIK_RELEASE_DATE "2026-12-22")
find_program(TARVIK_MAN_GZIP gzip)
set(TARVIK_MAN_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(tarvik_man_page src out_gz target)
  if(NOT TARVIK_MAN_GZIP)
    return()
  endif()
  get_filename_component(name ${src} NAME)
  get_filename_component(dir ${out_gz} DIRECTORY)
  add_custom_command(OUTPUT ${out_gz}
    COMMAND ${CMAKE_COMMAND} -DSRC=${src} -DDST=${dir}/${name} -DVERSION=${PROJECT_VERSION}
            -DDATE=${TARVIK_RELEASE_DATE} -P ${TARVIK_MAN_SCRIPT}
    COMMAND ${TARVIK_MAN_GZIP} -9nf ${dir}/${name}
    DEPENDS ${src} ${TARVIK_MAN_SCRIPT}
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${out_gz})
endfunction()
