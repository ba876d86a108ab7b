# The punch-file readers (listing mode).
kavro_add_fuzzer(fuzz_punch_listing SOURCES fuzz_punch_listing.cpp LIBS kavro_punch)
