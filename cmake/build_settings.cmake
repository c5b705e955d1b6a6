# Build settings that differ between the shipped build and the test build. The test build trusts a
# signing key whose secret lives in the test tree and points every built-in server at loopback, so
# no test can reach a public host.

add_library(korvel_build_settings INTERFACE)
target_compile_definitions(korvel_build_settings INTERFACE
    $<$<BOOL:${KORVEL_TEST_BUILD}>:KORVEL_TEST_BUILD=1>)
