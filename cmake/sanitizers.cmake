# TARVIK_SANITIZE applies to everything built in this tree, so the daemon, its
# tests and the simulator all carry the same instrumentation.
if(TARVIK_SANITIZE)
  add_compile_options(-fsanitize=${TARVIK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TARVIK_SANITIZE})
endif()
