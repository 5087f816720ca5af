# pektra_generate(<target> <base> DESCRIPTION <json> [DEPENDS <package>...])
#
# Generates the C++ binding of one API package at build time into ${CMAKE_BINARY_DIR}/gen/<base>/
# and adds it to <target>. Only a change of the description, of a description it depends on, or of
# the generator reruns it, and unchanged outputs are not rewritten.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(PEKTRA_TYPEGEN ${CMAKE_SOURCE_DIR}/tamsk/lib/pektra/typegen/typegen.py)
set(PEKTRA_DESCRIPTIONS ${CMAKE_SOURCE_DIR}/tamsk/lib/pektra/descriptions)

function(pektra_generate target base)
  cmake_parse_arguments(A "" "DESCRIPTION" "DEPENDS" ${ARGN})
  set(out ${CMAKE_BINARY_DIR}/gen/${base})
  set(files ${out}/${base}Types.h ${out}/${base}Records.cpp ${out}/${base}Data.cpp
    ${out}/${base}Managed.cpp)
  set(deps)
  foreach(d IN LISTS A_DEPENDS)
    list(APPEND deps ${PEKTRA_DESCRIPTIONS}/${d}.json)
  endforeach()
  add_custom_command(OUTPUT ${files}
    COMMAND ${Python3_EXECUTABLE} ${PEKTRA_TYPEGEN} ${CMAKE_SOURCE_DIR}/${A_DESCRIPTION}
      --out ${out} --include-dir ${PEKTRA_DESCRIPTIONS}
    DEPENDS ${PEKTRA_TYPEGEN} ${CMAKE_SOURCE_DIR}/${A_DESCRIPTION} ${deps}
    COMMENT "Generating the ${base} type package"
    VERBATIM)
  target_sources(${target} PRIVATE ${files})
  target_include_directories(${target} PUBLIC ${CMAKE_BINARY_DIR}/gen)
endfunction()
