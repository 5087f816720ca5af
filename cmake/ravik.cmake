# ravik_library(<name> DIRS <dir>... [LIBS <lib>...] [TEST_LIBS <lib>...])
#
# Builds one static library from every .c/.cpp file in the listed directories (not recursive) and,
# when tests are on, one test executable <name>_test from the *Test.cpp and *TestSupport.cpp files of
# the same directories. Sources are globbed so that adding a file needs no edit here.
function(ravik_library name)
  cmake_parse_arguments(A "" "" "DIRS;LIBS;TEST_LIBS" ${ARGN})
  set(srcs)
  set(tests)
  foreach(d IN LISTS A_DIRS)
    file(GLOB dir_srcs CONFIGURE_DEPENDS
      ${CMAKE_SOURCE_DIR}/${d}/*.cpp ${CMAKE_SOURCE_DIR}/${d}/*.c)
    file(GLOB dir_tests CONFIGURE_DEPENDS
      ${CMAKE_SOURCE_DIR}/${d}/*Test.cpp ${CMAKE_SOURCE_DIR}/${d}/*TestSupport.cpp)
    if(dir_tests)
      list(REMOVE_ITEM dir_srcs ${dir_tests})
    endif()
    list(APPEND srcs ${dir_srcs})
    list(APPEND tests ${dir_tests})
  endforeach()
  if(NOT srcs)
    # A group whose directories hold headers only so far.
    set(stub ${CMAKE_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${stub} "")
    set(srcs ${stub})
  endif()
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC ${A_LIBS})
  if(RAVIK_BUILD_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${A_TEST_LIBS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
    # The TLS library is loaded at run time, never linked (lib/ssl/sslLoader.h).
    add_test(NAME ${name}_test.LinksNoTlsLibrary
      COMMAND ${CMAKE_SOURCE_DIR}/cmake/checkNoTlsLibrary.sh $<TARGET_FILE:${name}_test>)
  endif()
endfunction()
