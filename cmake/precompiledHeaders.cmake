# ravik_precompile_headers(<target> <header>...)
#
# Parses the given headers once per target instead of once per file. Only headers that nearly every
# file of the target includes and that change rarely belong here: a change to any of them rebuilds
# the whole target. Each file still includes what it uses itself; a build with
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON shows a file that leans on the precompiled set.
#
# With the compiler cache, which the tree runs in preprocessor mode, -fpch-preprocess leaves a marker
# of the precompiled header in the preprocessed text so that the cache hashes the header it stands
# for, and the cache needs to be told that the header's defines and time macros are not in that
# text. The header itself is compiled with the cache disabled (cmake/compilerLauncher says why).
# clang (the fuzz preset) builds without precompiled headers, and so does the tsan preset: there g++ 12's
# -Warray-bounds misreads the inlined string copies of many test files once the set is precompiled.
function(ravik_precompile_headers target)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${ARGN})
  get_target_property(launcher ${target} CXX_COMPILER_LAUNCHER)
  if(launcher)
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER
      env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${launcher})
    target_compile_options(${target} PRIVATE -fpch-preprocess)
  endif()
endfunction()
