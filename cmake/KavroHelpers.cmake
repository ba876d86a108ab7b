# kavro_add_library(NAME SOURCES ... [LIBS ...]): a static library of one subsystem folder.
function(kavro_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC kavro_flags ${ARG_LIBS})
endfunction()

# kavro_add_test(NAME SOURCES ... [LIBS ...]): a GoogleTest program registered with CTest.
# test::BinDir() and test::SourceDir() find the built programs and the sources.
function(kavro_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kavro_flags kavro_test_support ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "KAVRO_TEST_BIN=${CMAKE_BINARY_DIR}/bin")
endfunction()
