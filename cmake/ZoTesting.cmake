include(GoogleTest)
find_package(GTest REQUIRED)

# zo_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...])
# One GoogleTest executable; every test case becomes a ctest test.
function(zo_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${ARG_LABELS}")
endfunction()
