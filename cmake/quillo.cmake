# quillo_library(NAME SOURCES a.cc b.cc DEPS x y)
# One static library per area; its headers are included as "area/file.h" from src/.
function(quillo_library name)
  cmake_parse_arguments(Q "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${Q_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${Q_DEPS})
  # Coverage for the fuzz targets, in the libraries only: the tests link the same objects
  # and need none of their own.
  if(QUILLO_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# quillo_test(NAME SOURCES a_test.cc DEPS lib) — a GoogleTest binary registered with ctest.
# Tests are labelled with their area so one can run e.g. `ctest -L ssh`.
function(quillo_test name)
  cmake_parse_arguments(Q "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${Q_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${Q_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT Q_TIMEOUT)
    set(Q_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${Q_TIMEOUT} LABELS "${Q_LABEL}"
    ENVIRONMENT "QUILLO_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
