# ravik_library(<name> DIRS <dir>... [LIBS <lib>...] [TEST_LIBS <lib>...] [TEST_DIRS <dir>...]
#               [NO_TESTS])
#
# Builds one static library from every .c/.cpp file in the listed directories (not recursive) and,
# when tests are on, one test executable <name>_test from the *Test.cpp and *TestSupport.cpp files of
# the same directories. Sources are globbed so that adding a file needs no edit here.
# NO_TESTS leaves the test files of the directories to a library above that names them in its
# TEST_DIRS, so that several libraries share one test executable. EXCLUDE names files of the
# directories that are not the library's (the entry points of programs that link it).
function(ravik_library name)
  cmake_parse_arguments(A "NO_TESTS" "" "DIRS;LIBS;TEST_LIBS;TEST_DIRS;EXCLUDE" ${ARGN})
  set(srcs)
  set(tests)
  foreach(d IN LISTS A_TEST_DIRS)
    file(GLOB dir_tests CONFIGURE_DEPENDS
      ${CMAKE_SOURCE_DIR}/${d}/*Test.cpp ${CMAKE_SOURCE_DIR}/${d}/*TestSupport.cpp)
    list(APPEND tests ${dir_tests})
  endforeach()
  foreach(d IN LISTS A_DIRS)
    file(GLOB dir_srcs CONFIGURE_DEPENDS
      ${CMAKE_SOURCE_DIR}/${d}/*.cpp ${CMAKE_SOURCE_DIR}/${d}/*.c)
    file(GLOB dir_tests CONFIGURE_DEPENDS
      ${CMAKE_SOURCE_DIR}/${d}/*Test.cpp ${CMAKE_SOURCE_DIR}/${d}/*TestSupport.cpp)
    # Fuzz harnesses live beside their tests and are built by ravik_fuzzer.
    file(GLOB dir_fuzz CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${d}/*Fuzz.cpp)
    if(dir_tests OR dir_fuzz)
      list(REMOVE_ITEM dir_srcs ${dir_tests} ${dir_fuzz})
    endif()
    list(APPEND srcs ${dir_srcs})
    list(APPEND tests ${dir_tests})
  endforeach()
  foreach(f IN LISTS A_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_SOURCE_DIR}/${f})
  endforeach()
  if(NOT srcs)
    # A group whose directories hold headers only so far.
    set(stub ${CMAKE_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${stub} "")
    set(srcs ${stub})
  endif()
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC ${A_LIBS})
  # For the link check (scripts/checkLinks): each library's directories and what it links.
  set_property(GLOBAL APPEND PROPERTY RAVIK_LIBRARIES ${name})
  set_target_properties(${name} PROPERTIES RAVIK_DIRS "${A_DIRS}" RAVIK_LIBS "${A_LIBS}")
  if(RAVIK_BUILD_TESTS AND tests AND NOT A_NO_TESTS)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${A_TEST_LIBS} GTest::gmock GTest::gtest_main)
    # The test files' own code is optimised less on the optimised build: the code they test keeps -O3,
    # while a third of the build's time went into optimising the mock machinery of test bodies. (A
    # few files stay at -O3: see RAVIK_TESTS_AT_O3 in the top CMakeLists.txt.)
    target_compile_options(${name}_test PRIVATE "$<$<CONFIG:Release>:-O1>")
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
    # The TLS library is loaded at run time, never linked (lib/ssl/sslLoader.h).
    add_test(NAME ${name}_test.LinksNoTlsLibrary
      COMMAND ${CMAKE_SOURCE_DIR}/cmake/checkNoTlsLibrary.sh $<TARGET_FILE:${name}_test>)
  endif()
endfunction()

# ravik_fuzzer(<name> SOURCES <file>... [LIBS <lib>...] [RUNS <n>])
#
# One fuzz harness (testing/fuzz/fuzzHarness.h). With RAVIK_FUZZ (the "fuzz" preset, clang) it is
# linked to clang's coverage-guided fuzzer; otherwise to the seeded driver, and with tests on it runs
# as the test <name>: its starting inputs and RUNS mutations of them, the same ones every run.
function(ravik_fuzzer name)
  cmake_parse_arguments(A "" "RUNS" "SOURCES;LIBS" ${ARGN})
  if(NOT A_RUNS)
    set(A_RUNS 2000)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  if(RAVIK_FUZZ)
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/testing/fuzz/fuzzLibFuzzer.cpp)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/testing/fuzz/fuzzDriver.cpp)
    if(RAVIK_BUILD_TESTS)
      add_test(NAME ${name} COMMAND ${name} --runs ${A_RUNS})
      # A harness that cannot run on this machine (it needs root, say) says why and exits 77.
      set_tests_properties(${name} PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
    endif()
  endif()
endfunction()

# ravik_agents_test(<name> TIMEOUT <s> COST <c>)
#
# The test ravik_agents.<name>: testing/agents/<name>Test.py over real agents of this build, in
# harness hosts (root; it exits 77 without), on one of the cluster slots of
# testing/ctestResources.json. COST orders the longest first in a run without earlier timings (a
# fresh clone).
function(ravik_agents_test name)
  cmake_parse_arguments(A "" "TIMEOUT;COST" "" ${ARGN})
  add_test(NAME ravik_agents.${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/testing/agents/${name}Test.py)
  set_tests_properties(ravik_agents.${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT ${A_TIMEOUT} COST ${A_COST}
    RESOURCE_GROUPS clusters:1 ENVIRONMENT "RAVIK_AGENTS_BUILD=$<TARGET_FILE_DIR:ravik>")
endfunction()

# ravik_link_check()
#
# After every ravik_library: writes each library's name, archive, directories and the libraries of
# ours that it links to ravikLibraries.txt in the build tree, and registers the test that checks
# them against rooms.txt (scripts/checkLinks).
function(ravik_link_check)
  get_property(libraries GLOBAL PROPERTY RAVIK_LIBRARIES)
  set(manifest "")
  foreach(lib IN LISTS libraries)
    get_target_property(dirs ${lib} RAVIK_DIRS)
    get_target_property(links ${lib} RAVIK_LIBS)
    set(ours)
    foreach(l IN LISTS links)
      if(l IN_LIST libraries)
        list(APPEND ours ${l})
      endif()
    endforeach()
    if(NOT ours)
      set(ours "-")
    endif()
    string(REPLACE ";" "," dirs "${dirs}")
    string(REPLACE ";" "," ours "${ours}")
    string(APPEND manifest "${lib} $<TARGET_FILE:${lib}> ${dirs} ${ours}\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/ravikLibraries.txt CONTENT "${manifest}")
  add_test(NAME library_link_check
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/checkLinks ${CMAKE_BINARY_DIR}/ravikLibraries.txt)
endfunction()
