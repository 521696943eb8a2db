# TARVIK_SANITIZE applies to everything built in this tree, so the daemon, its
# tests and the simulator all carry the same instrumentation.
if(TARVIK_SANITIZE)
  add_compile_options(-fsanitize=${TARVIK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TARVIK_SANITIZE})
endif()

# clang links the address sanitizer's runtime into each program unless told
# otherwise; a program that is not instrumented (a shell the simulator's
# tests start as the daemon) could then not load the instrumented preload
# library. With the runtime as a shared library, as gcc has it, every
# program finds it (the simulator preloads it first, sim/CMakeLists.txt).
# The fuzz targets keep it inside (-static-libsan): libFuzzer would load the
# C++ library ahead of a shared runtime, which must come first.
set(TARVIK_ASAN_RUNTIME "")
if(TARVIK_SANITIZE MATCHES "address")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so
      OUTPUT_VARIABLE TARVIK_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(tarvik_asan_dir ${TARVIK_ASAN_RUNTIME} DIRECTORY)
    add_link_options(-shared-libsan -Wl,-rpath,${tarvik_asan_dir})
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
      OUTPUT_VARIABLE TARVIK_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
endif()
