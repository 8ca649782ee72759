# rr_module(NAME DEPS ...): one static library per folder under src/, built
# from every .cc file in it. A folder with no sources yet becomes an interface
# library so later modules can already name it.
function(rr_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cc)
  if(srcs)
    add_library(rr_${name} STATIC ${srcs})
    target_include_directories(rr_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(rr_${name} PUBLIC ${ARG_DEPS})
    if(TARGET rr_pch_src)
      target_precompile_headers(rr_${name} REUSE_FROM rr_pch_src)
    endif()
  else()
    add_library(rr_${name} INTERFACE)
    target_include_directories(rr_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(rr_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# rr_test_code(TARGET): the test programs' own code (assertions, fixtures,
# fakes) is compiled without optimization outside Release builds. It is most
# of the test builds' compile time and little of their run time; the
# modules under test keep the build's own flags.
function(rr_test_code target)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT RR_FUZZ)
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# rr_precompiled_headers(): every unit of the project parses the same large
# headers first: nlohmann's JSON (through base/json.h, included by nearly
# every file), fmt and the standard library, and in the test programs
# GoogleTest and GoogleMock too. Parsing them is 2-3 s of a unit's 5-12 s of
# CPU; the three builds of `make test` compile about 600 units. Two headers
# are precompiled once per build, one for the modules and one (at the test
# code's -O0) for the test programs, and every module and test program reuses
# its own. GCC checks a precompiled header against the unit's flags and
# macros (-Winvalid-pch, an error under -Werror), so a unit built with other
# flags cannot silently use the wrong one. The fuzz build (clang) goes
# without: it is not timed.
function(rr_precompiled_headers)
  if(RR_FUZZ)
    return()
  endif()
  set(common <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <deque>
             <filesystem> <functional> <map> <memory> <optional> <set> <span>
             <string> <string_view> <thread> <unordered_map> <utility> <variant>
             <vector> <fmt/format.h> <nlohmann/json.hpp>)
  add_library(rr_pch_src STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_stub.cc)
  target_link_libraries(rr_pch_src PRIVATE nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  target_precompile_headers(rr_pch_src PRIVATE ${common})
  add_library(rr_pch_tests STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_stub.cc)
  rr_test_code(rr_pch_tests)
  target_link_libraries(rr_pch_tests PRIVATE nlohmann_json::nlohmann_json fmt::fmt Threads::Threads
                        GTest::gtest GTest::gmock)
  target_precompile_headers(rr_pch_tests PRIVATE ${common} <fstream> <sstream> <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

# rr_test_pch(TARGET): a test program reuses the tests' precompiled header.
function(rr_test_pch target)
  if(TARGET rr_pch_tests)
    target_precompile_headers(${target} REUSE_FROM rr_pch_tests)
  endif()
endfunction()

# rr_module_tests(NAME): one test program per module from tests/NAME/*_test.cc,
# plus any helper sources (tests/NAME/*_fixture.cc) it shares.
function(rr_module_tests name)
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${name}/*_test.cc
                                   ${PROJECT_SOURCE_DIR}/tests/${name}/*_fixture.cc)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name}_tests ${srcs})
  rr_test_code(${name}_tests)
  rr_test_pch(${name}_tests)
  target_link_libraries(${name}_tests PRIVATE rr_${name} ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name}_tests PRIVATE
    RR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    RR_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()
