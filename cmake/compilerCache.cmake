# Runs every compile through the compiler cache when one is installed; cmake/compilerLauncher says
# how.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/compilerLauncher ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/compilerLauncher ${CCACHE_PROGRAM})
endif()
