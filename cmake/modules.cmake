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
  target_link_libraries(${name}_tests PRIVATE rr_${name} ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name}_tests PRIVATE
    RR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    RR_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()
