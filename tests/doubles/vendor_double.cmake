# The vendor service double: its sources are part of kavro_doubles; kavro_vendor_double names it
# for the tests that use it, and vendor-double is the program run by the demo and end-to-end tests.
add_library(kavro_vendor_double INTERFACE)
target_link_libraries(kavro_vendor_double INTERFACE kavro_doubles)

add_executable(vendor-double vendor_double_main.cpp)
target_link_libraries(vendor-double PRIVATE kavro_flags kavro_doubles)
