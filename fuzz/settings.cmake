# The version check of the settings program (built only with the Qt program: -DKAVRO_BUILD_GUI=ON).
if(TARGET kavro_settings)
  kavro_add_fuzzer(fuzz_version_check SOURCES fuzz_version_check.cpp LIBS kavro_settings)
endif()
