# Build speed, measured on two cores. Under clang (the sanitizer build) most of a unit's time
# went to parsing nlohmann-json (base/json.h, nearly every unit), GoogleTest and the standard
# library over again: each kind of target shares one precompiled header there, the libraries
# one and the tests another, which halves a unit's time. Under GCC at -O2 code generation
# dominates, a precompiled header saved only 7% of a test unit, and it changed GCC 12's
# inlining into false -Warray-bounds reports: the GCC build goes without.
set(quillo_pch OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(quillo_pch ON)
endif()
set(quillo_pch_headers
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque> <expected>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream>
  <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>
  <nlohmann/json.hpp>)

# Unity builds: the units of a target are compiled eight at a time, so the headers every unit
# includes (the JSON library, Beast, GoogleTest) are parsed, and their templates instantiated
# and compiled, once per eight files rather than once per file. On two cores this took 40% off
# the GCC build. File-local names therefore differ across the files of a target.
# -DCMAKE_UNITY_BUILD=OFF builds file by file (quicker after a one-file change).
if(NOT DEFINED CMAKE_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
endif()

# ccache caches units that use a precompiled header only when told to ignore what the header
# cannot change: it is new at each build, and its __DATE__ and predefined macros vary.
if(quillo_pch)
  foreach(lang C CXX)
    if(CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "(^|/)ccache$")
      set(CMAKE_${lang}_COMPILER_LAUNCHER env
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        ${CMAKE_${lang}_COMPILER_LAUNCHER})
    endif()
  endforeach()
  # A unit reuses a header only when its flags match the header's (clang refuses a mismatch).
  # Some packages bring -pthread to their users only (re2, GTK): every unit gets it (all it
  # does is define _REENTRANT). The flags that still differ (per-target definitions, include
  # paths, warnings) do not change what the header says.
  add_compile_options(-pthread)
endif()

# ld.bfd took up to half a minute of CPU and minutes of wall time to link one sanitizer
# executable, and the builds link some fifty; mold (GCC) and lld (clang) do it several times
# faster. Without them the default linker is used.
include(CheckLinkerFlag)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  check_linker_flag(CXX -fuse-ld=mold QUILLO_LINKER_MOLD)
  if(QUILLO_LINKER_MOLD)
    add_link_options(-fuse-ld=mold)
  endif()
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  check_linker_flag(CXX -fuse-ld=lld QUILLO_LINKER_LLD)
  if(QUILLO_LINKER_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# quillo_pch_host(NAME HEADERS… [OPTIONS…] [DEPS…]) — an empty library that builds one
# precompiled header for the targets that name it.
function(quillo_pch_host name)
  cmake_parse_arguments(Q "" "" "HEADERS;OPTIONS;DEPS" ${ARGN})
  set(empty ${CMAKE_BINARY_DIR}/pch/${name}.cc)
  if(NOT EXISTS ${empty})
    file(WRITE ${empty} "// The precompiled header's host: no code of its own.\n")
  endif()
  add_library(${name} OBJECT ${empty})
  target_compile_options(${name} PRIVATE ${Q_OPTIONS})
  target_link_libraries(${name} PRIVATE ${Q_DEPS})
  foreach(h ${Q_HEADERS})
    target_precompile_headers(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${h}>)
  endforeach()
endfunction()

# Coverage for the fuzz targets, in the libraries only: the tests link the same objects and
# need none of their own. The libraries' header carries it too.
set(quillo_library_options)
if(QUILLO_FUZZ)
  set(quillo_library_options -fsanitize=fuzzer-no-link)
endif()
if(quillo_pch)
  quillo_pch_host(quillo_pch_library HEADERS ${quillo_pch_headers} OPTIONS ${quillo_library_options})
endif()

# quillo_library(NAME SOURCES a.cc b.cc DEPS x y)
# One static library per area; its headers are included as "area/file.h" from src/.
function(quillo_library name)
  cmake_parse_arguments(Q "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${Q_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${Q_DEPS})
  target_compile_options(${name} PRIVATE ${quillo_library_options})
  if(quillo_pch)
    target_precompile_headers(${name} REUSE_FROM quillo_pch_library)
  endif()
endfunction()

# quillo_test(NAME SOURCES a_test.cc DEPS lib) — a GoogleTest binary registered with ctest.
# Tests are labelled with their area so one can run e.g. `ctest -L ssh`.
function(quillo_test name)
  cmake_parse_arguments(Q "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(quillo_pch AND NOT TARGET quillo_pch_test)
    quillo_pch_host(quillo_pch_test HEADERS ${quillo_pch_headers} <gtest/gtest.h> <gmock/gmock.h>
      DEPS GTest::gtest GTest::gmock)
  endif()
  add_executable(${name} ${Q_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${Q_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(quillo_pch)
    target_precompile_headers(${name} REUSE_FROM quillo_pch_test)
  endif()
  if(NOT Q_TIMEOUT)
    set(Q_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${Q_TIMEOUT} LABELS "${Q_LABEL}"
    ENVIRONMENT "QUILLO_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
