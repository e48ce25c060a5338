# Helpers every unit uses, so each library, tool and test is declared the same way.
#
#   bf_library(<name> SOURCES ... [DEPS ...])      -> static library target bf_<name>
#   bf_library(<name> [DEPS ...])                  -> header-only library bf_<name>
#   bf_executable(<name> SOURCES ... [DEPS ...])   -> executable <name> in bin/
#   bf_module(<name> SOURCES ... [DEPS ...])       -> module <name>.so in bin/, for dlopen
#   bf_test(<name> SOURCES ... [DEPS ...] [LABELS ...])  -> GoogleTest executable, its
#                                                       cases registered with ctest
# Sources include from src/ (e.g. "base/log.hpp"). A library under src/ passes on an include
# root of its own: a folder of links to its headers alone (not those of libraries in folders
# below it), so a file reaches a header only through its own library or one it links, and an
# include of an undeclared library fails to build. The engine's C header (include/) comes
# with the engine core. tests/include_graph checks the edges against the declared ones.

set(BF_WARNINGS -Wall -Wextra)
# CI turns warnings into errors (scripts/test); a developer build leaves them warnings.
# Our own units only: ggml, miniz and the generated sources (see _bf_generated_sources) keep
# their warnings as warnings.
option(BF_WERROR "Treat warnings in our own code as errors" OFF)
if(BF_WERROR)
  list(APPEND BF_WARNINGS -Werror)
endif()

# Sources written by a generator into the build folder are not ours to fix.
function(_bf_generated_sources)
  if(NOT BF_WERROR)
    return()
  endif()
  foreach(_s ${ARGN})
    get_filename_component(_abs ${_s} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    string(FIND "${_abs}/" "${CMAKE_BINARY_DIR}/" _at)
    if(_at EQUAL 0)
      set_property(SOURCE ${_abs} APPEND PROPERTY COMPILE_OPTIONS -Wno-error)
    endif()
  endforeach()
endfunction()

# Every unit and its declared dependencies, written to library_graph.json at the end of the
# configure step for the include-graph test.
set_property(GLOBAL PROPERTY BF_UNITS "")
function(_bf_record kind target)
  cmake_parse_arguments(R "" "" "SOURCES;DEPS" ${ARGN})
  file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(_json "{\"kind\": \"${kind}\", \"target\": \"${target}\", \"dir\": \"${_rel}\"")
  foreach(_field SOURCES DEPS)
    set(_items "")
    foreach(_v ${R_${_field}})
      string(APPEND _items "\"${_v}\",")
    endforeach()
    string(REGEX REPLACE ",$" "" _items "${_items}")
    string(TOLOWER ${_field} _key)
    string(APPEND _json ", \"${_key}\": [${_items}]")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY BF_UNITS "${_json}}")
endfunction()

function(bf_write_unit_graph)
  get_property(_units GLOBAL PROPERTY BF_UNITS)
  list(JOIN _units ",\n  " _body)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/library_graph.json CONTENT "[\n  ${_body}\n]\n" @ONLY)
endfunction()

# The include root of the library in the current folder (under src/): links to its headers,
# at the paths other files include them by.
function(_bf_include_root target out)
  file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(_root ${CMAKE_BINARY_DIR}/include_roots/${target})
  file(REMOVE_RECURSE ${_root})
  file(GLOB_RECURSE _headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.inc)
  file(GLOB_RECURSE _sub_lists RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  set(_sub_dirs "")
  foreach(_l ${_sub_lists})
    get_filename_component(_d ${_l} DIRECTORY)
    list(APPEND _sub_dirs ${_d})
  endforeach()
  file(MAKE_DIRECTORY ${_root}/${_rel})
  foreach(_h ${_headers})
    set(_own TRUE)
    foreach(_d ${_sub_dirs})
      string(FIND "${_h}" "${_d}/" _at)
      if(_at EQUAL 0)
        set(_own FALSE)
      endif()
    endforeach()
    if(_own)
      get_filename_component(_hd ${_root}/${_rel}/${_h} DIRECTORY)
      file(MAKE_DIRECTORY ${_hd})
      file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${_h} ${_root}/${_rel}/${_h} SYMBOLIC)
    endif()
  endforeach()
  set(${out} ${_root} PARENT_SCOPE)
endfunction()

function(bf_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(bf_${name} STATIC ${A_SOURCES})
    set(_scope PUBLIC)
    target_compile_options(bf_${name} PRIVATE ${BF_WARNINGS})
  else()
    add_library(bf_${name} INTERFACE)
    set(_scope INTERFACE)
  endif()
  string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${CMAKE_SOURCE_DIR}/src/" _in_src)
  if(_in_src EQUAL 0)
    _bf_include_root(bf_${name} _root)
    target_include_directories(bf_${name} ${_scope} ${_root})
  endif()
  if(A_SOURCES)
    _bf_generated_sources(${A_SOURCES})
  endif()
  target_link_libraries(bf_${name} ${_scope} ${A_DEPS})
  _bf_record(library bf_${name} SOURCES ${A_SOURCES} DEPS ${A_DEPS})
endfunction()

function(bf_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${BF_WARNINGS})
  _bf_generated_sources(${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  _bf_record(executable ${name} SOURCES ${A_SOURCES} DEPS ${A_DEPS})
endfunction()

function(bf_module name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} MODULE ${A_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "")
  target_compile_options(${name} PRIVATE ${BF_WARNINGS})
  _bf_generated_sources(${A_SOURCES})
  # The static libraries' symbols stay inside the module: the process that loads it holds
  # copies of some of the same libraries, and each must keep calling its own.
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  _bf_record(module ${name} SOURCES ${A_SOURCES} DEPS ${A_DEPS})
endfunction()

function(bf_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${BF_WARNINGS})
  _bf_generated_sources(${A_SOURCES})
  target_compile_definitions(${name} PRIVATE
    BF_SOURCE_DIR="${CMAKE_SOURCE_DIR}" BF_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest_main GTest::gmock)
  _bf_record(test ${name} SOURCES ${A_SOURCES} DEPS ${A_DEPS})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${A_LABELS}" ENVIRONMENT "BF_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
