# Third-party parts: the pinned ones that scripts/setup unpacks into third_party/, and the
# Debian packages found through pkg-config or their CMake packages.
set(BF_THIRD_PARTY ${CMAKE_SOURCE_DIR}/third_party)
foreach(_part ggml onnxruntime miniz cmudict)
  if(NOT EXISTS ${BF_THIRD_PARTY}/${_part}/.stamp)
    message(FATAL_ERROR "third_party/${_part} is missing: run scripts/setup first")
  endif()
endforeach()

# ggml, built so each machine gets its best CPU kernels (loaded at run time from bin/).
set(BUILD_SHARED_LIBS ON CACHE BOOL "" FORCE)
set(GGML_BACKEND_DL ON CACHE BOOL "" FORCE)
# A test-only build (the sanitizer build) compiles one plain CPU backend instead of every
# variant.
option(BF_GGML_ALL_CPU_VARIANTS "Build every ggml CPU variant" ON)
if(BF_GGML_ALL_CPU_VARIANTS)
  set(GGML_CPU_ALL_VARIANTS ON CACHE BOOL "" FORCE)
  set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
else()
  set(GGML_CPU_ALL_VARIANTS OFF CACHE BOOL "" FORCE)
  set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
endif()
set(GGML_LLAMAFILE ON CACHE BOOL "" FORCE)
if(BF_FUZZ)
  set(GGML_OPENMP OFF CACHE BOOL "" FORCE)  # clang's OpenMP runtime is not installed
endif()
set(GGML_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(GGML_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
# SYSTEM: ggml's headers are included as system headers, so their warnings are not ours.
add_subdirectory(${BF_THIRD_PARTY}/ggml ggml EXCLUDE_FROM_ALL SYSTEM)
set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
# ggml-base links the OpenMP runtime only for the initialisation of quant types we never use.
# Linked there, the runtime starts with the process and reads its wait policy before the
# engine can choose one; without it, the runtime comes with the CPU backend the engine loads.
get_target_property(_base_libs ggml-base LINK_LIBRARIES)
list(FILTER _base_libs EXCLUDE REGEX "OpenMP|openmp")
set_target_properties(ggml-base PROPERTIES LINK_LIBRARIES "${_base_libs}")
get_target_property(_base_defs ggml-base COMPILE_DEFINITIONS)
list(REMOVE_ITEM _base_defs GGML_USE_OPENMP)
set_target_properties(ggml-base PROPERTIES COMPILE_DEFINITIONS "${_base_defs}")
# The CPU variants are loaded, not linked: build them whenever ggml is built.
get_directory_property(_ggml_targets DIRECTORY ${BF_THIRD_PARTY}/ggml/src BUILDSYSTEM_TARGETS)
set(BF_GGML_CPU_VARIANTS "")
foreach(_t ${_ggml_targets})
  if(_t MATCHES "^ggml-cpu")
    list(APPEND BF_GGML_CPU_VARIANTS ${_t})
  endif()
endforeach()
add_custom_target(bf_ggml_backends DEPENDS ${BF_GGML_CPU_VARIANTS})
# The kernels keep their tiles of sums in registers only where their fixed-size loops are
# unrolled completely, which GCC does at -O3 and not at the -O2 of RelWithDebInfo: there the
# F16 products of a prefill ran at a third of their rate.
foreach(_t ${BF_GGML_CPU_VARIANTS})
  target_compile_options(${_t} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O3>)
endforeach()
add_library(bf_ggml INTERFACE)
target_link_libraries(bf_ggml INTERFACE ggml ggml-base)
add_dependencies(bf_ggml bf_ggml_backends)

# ONNX Runtime 1.29 (prebuilt shared library).
add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION ${BF_THIRD_PARTY}/onnxruntime/lib/libonnxruntime.so
  IMPORTED_SONAME libonnxruntime.so.1
  INTERFACE_INCLUDE_DIRECTORIES ${BF_THIRD_PARTY}/onnxruntime/include)
# Beside the executables, under the SONAME the loader asks for.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
file(CREATE_LINK ${BF_THIRD_PARTY}/onnxruntime/lib/libonnxruntime.so
     ${CMAKE_BINARY_DIR}/bin/libonnxruntime.so.1 SYMBOLIC)

# miniz (its one-shot compressor), from duckdb's copy in namespace duckdb_miniz.
add_library(bf_miniz STATIC ${BF_THIRD_PARTY}/miniz/miniz.cpp)
target_include_directories(bf_miniz SYSTEM PUBLIC ${BF_THIRD_PARTY}/miniz)
target_compile_options(bf_miniz PRIVATE -w)

find_package(PkgConfig REQUIRED)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET GLOBAL sqlite3)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET GLOBAL libcurl)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET GLOBAL re2)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET GLOBAL icu-uc icu-i18n)
pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET GLOBAL kissfft-float)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET GLOBAL soxr)
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET GLOBAL speexdsp)
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET GLOBAL portaudio-2.0)
# System audio for meetings: the PulseAudio client API (PipeWire serves it too).
if(NOT TARGET PkgConfig::PULSE)
  pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET GLOBAL libpulse)
endif()
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET GLOBAL libsecret-1)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET GLOBAL libsodium)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET GLOBAL libarchive)
pkg_check_modules(OPENCC REQUIRED IMPORTED_TARGET GLOBAL opencc)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET GLOBAL zlib)
# System voices of read aloud: speech-dispatcher lists them, espeak-ng renders its voices.
pkg_check_modules(SPEECHD REQUIRED IMPORTED_TARGET GLOBAL speech-dispatcher)
pkg_check_modules(ESPEAKNG REQUIRED IMPORTED_TARGET GLOBAL espeak-ng)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CLI11 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(Threads REQUIRED)
# The desktop shell on Linux.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET GLOBAL gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET GLOBAL webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET GLOBAL ayatana-appindicator3-0.1)
find_package(date REQUIRED)
# Text delivery on the real desktops: X11 (XTest, XFixes), Wayland, AT-SPI 2, D-Bus (GIO).
# (each guarded: another feature may ask for the same module first)
if(NOT TARGET PkgConfig::X11)
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET GLOBAL x11)
endif()
if(NOT TARGET PkgConfig::XTST)
  pkg_check_modules(XTST REQUIRED IMPORTED_TARGET GLOBAL xtst)
endif()
if(NOT TARGET PkgConfig::XFIXES)
  pkg_check_modules(XFIXES REQUIRED IMPORTED_TARGET GLOBAL xfixes)
endif()
if(NOT TARGET PkgConfig::ATSPI)
  pkg_check_modules(ATSPI REQUIRED IMPORTED_TARGET GLOBAL atspi-2)
endif()
if(NOT TARGET PkgConfig::GIO)
  pkg_check_modules(GIO REQUIRED IMPORTED_TARGET GLOBAL gio-2.0)
endif()
if(NOT TARGET PkgConfig::WAYLAND_CLIENT)
  pkg_check_modules(WAYLAND_CLIENT REQUIRED IMPORTED_TARGET GLOBAL wayland-client)
endif()
if(NOT TARGET PkgConfig::XKBCOMMON)
  pkg_check_modules(XKBCOMMON REQUIRED IMPORTED_TARGET GLOBAL xkbcommon)
endif()
