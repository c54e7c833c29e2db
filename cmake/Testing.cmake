include(GoogleTest)

# vinu_test(<name> SOURCES ... LIBS ...): one test executable whose cases CTest lists
# one by one.
function(vinu_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  vinu_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  # A cross-built test cannot be run at build time to list its cases;
  # scripts/test-windows runs those binaries under wine instead.
  if(NOT CMAKE_CROSSCOMPILING)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()
