# Encoding and JSON helpers of the platform layer, and the text-file decoder.
kavro_add_fuzzer(fuzz_base64 SOURCES fuzz_base64.cpp LIBS kavro_platform)
kavro_add_fuzzer(fuzz_url_decode SOURCES fuzz_url_decode.cpp LIBS kavro_platform)
kavro_add_fuzzer(fuzz_json_path SOURCES fuzz_json_path.cpp LIBS kavro_platform)
kavro_add_fuzzer(fuzz_text_decode SOURCES fuzz_text_decode.cpp LIBS kavro_vendor)
kavro_add_fuzzer(fuzz_text_reader SOURCES fuzz_text_reader.cpp LIBS kavro_vendor)
