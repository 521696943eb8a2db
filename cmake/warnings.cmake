# Warnings are errors on every compiler we build with.
add_library(tarvik_warnings INTERFACE)
target_compile_options(tarvik_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wmissing-declarations -Wformat=2 -Wcast-align
  -Wconversion -Wno-sign-conversion -Werror
  $<$<CXX_COMPILER_ID:Clang>:-Wthread-safety>)
