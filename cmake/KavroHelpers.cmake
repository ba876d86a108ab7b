# kavro_add_library(NAME SOURCES ... [LIBS ...]): a static library of one subsystem folder.
function(kavro_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC kavro_flags ${ARG_LIBS})
endfunction()

# kavro_add_test(NAME SOURCES ... [LIBS ...] [ENV "A=1;B=2"] [TIMEOUT SECONDS]): a GoogleTest program
# registered with CTest. ENV values are set when the test program starts (unless already set), so the
# programs it runs inherit them; test::BinDir() and test::SourceDir() find the built programs and the
# sources. TIMEOUT is the CTest time limit of each of its tests (default: CTest's own).
function(kavro_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  set(env_src "${CMAKE_CURRENT_BINARY_DIR}/${name}_env.cpp")
  set(lines "")
  foreach(kv IN LISTS ARG_ENV)
    if(kv MATCHES "^([^=]+)=(.*)$")
      string(APPEND lines "    ::setenv(\"${CMAKE_MATCH_1}\", \"${CMAKE_MATCH_2}\", 0);\n")
    endif()
  endforeach()
  file(CONFIGURE OUTPUT "${env_src}" CONTENT
       "#include <cstdlib>\nnamespace {\nstruct TestEnvironment {\n  TestEnvironment() {\n${lines}  }\n} test_environment;\n}  // namespace\n")
  add_executable(${name} ${ARG_SOURCES} "${env_src}")
  target_link_libraries(${name} PRIVATE kavro_flags kavro_test_support ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(timeout "")
  if(ARG_TIMEOUT)
    set(timeout TIMEOUT ${ARG_TIMEOUT})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "KAVRO_TEST_BIN=${CMAKE_BINARY_DIR}/bin" ${timeout})
endfunction()
