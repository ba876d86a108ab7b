# Requests of the vendor service.
kavro_add_fuzzer(fuzz_peticions SOURCES fuzz_peticions.cpp LIBS kavro_vendor)
