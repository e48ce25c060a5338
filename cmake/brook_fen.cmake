# Helpers every unit uses, so each library, tool and test is declared the same way.
#
#   bf_library(<name> SOURCES ... [DEPS ...])      -> static library target bf_<name>
#   bf_executable(<name> SOURCES ... [DEPS ...])   -> executable <name> in bin/
#   bf_test(<name> SOURCES ... [DEPS ...] [LABELS ...])  -> GoogleTest executable, its
#                                                       cases registered with ctest
# Sources include from src/ (e.g. "base/log.hpp") and from include/ (the engine's C header).

set(BF_WARNINGS -Wall -Wextra)

function(bf_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(bf_${name} STATIC ${A_SOURCES})
  target_include_directories(bf_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/include)
  target_compile_options(bf_${name} PRIVATE ${BF_WARNINGS})
  target_link_libraries(bf_${name} PUBLIC ${A_DEPS})
endfunction()

function(bf_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/include)
  target_compile_options(${name} PRIVATE ${BF_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
endfunction()

function(bf_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/include
                                             ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${BF_WARNINGS})
  target_compile_definitions(${name} PRIVATE
    BF_SOURCE_DIR="${CMAKE_SOURCE_DIR}" BF_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest_main GTest::gmock)
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${A_LABELS}" ENVIRONMENT "BF_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
