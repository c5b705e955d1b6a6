# Build settings that differ between the shipped build and the test build. The test build trusts a
# signing key whose secret lives in the test tree and points every built-in server at loopback, so
# no test can reach a public host.

add_library(korvel_build_settings INTERFACE)
target_compile_definitions(korvel_build_settings INTERFACE
    $<$<BOOL:${KORVEL_TEST_BUILD}>:KORVEL_TEST_BUILD=1>)

# The Ed25519 public key (44 characters of standard base64) that a custom client configuration
# ("custom.txt" in the bundle's resources) must be signed with. Empty picks the build's default:
# the shipped default key's secret was discarded when the key was made, so a build that keeps it
# applies no custom configuration until the vendor builds with a key of its own; the test build
# trusts tests/keys/custom_config_test.pub, whose secret is beside it for the tests to sign with.
set(KORVEL_CUSTOM_CONFIG_PUBLIC_KEY "" CACHE STRING
    "Base64 Ed25519 public key that signs custom.txt (empty: the default of the build kind)")
set(korvel_shipped_custom_config_key "+twShmjNu009A3HaQppOyf95boau4VDW7ETvehR81xk=")
set(korvel_test_key_file ${CMAKE_SOURCE_DIR}/tests/keys/custom_config_test.pub)
file(READ ${korvel_test_key_file} korvel_test_custom_config_key)
string(STRIP "${korvel_test_custom_config_key}" korvel_test_custom_config_key)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${korvel_test_key_file})

if(NOT KORVEL_CUSTOM_CONFIG_PUBLIC_KEY STREQUAL "")
    set(korvel_custom_config_key "${KORVEL_CUSTOM_CONFIG_PUBLIC_KEY}")
elseif(KORVEL_TEST_BUILD)
    set(korvel_custom_config_key "${korvel_test_custom_config_key}")
else()
    set(korvel_custom_config_key "${korvel_shipped_custom_config_key}")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/custom_config_key.cmake)
korvel_custom_config_key_problem("${korvel_custom_config_key}" korvel_key_problem)
if(korvel_key_problem)
    message(FATAL_ERROR "The custom-configuration public key \"${korvel_custom_config_key}\" "
                        "(KORVEL_CUSTOM_CONFIG_PUBLIC_KEY) is not an Ed25519 public key in "
                        "standard base64: ${korvel_key_problem}.")
endif()
if(NOT KORVEL_TEST_BUILD AND korvel_custom_config_key STREQUAL korvel_test_custom_config_key)
    message(FATAL_ERROR "A build without tests must not trust the test signing key: its secret is in the repository")
endif()
target_compile_definitions(korvel_build_settings INTERFACE
    KORVEL_CUSTOM_CONFIG_PUBLIC_KEY="${korvel_custom_config_key}")
if(korvel_custom_config_key STREQUAL korvel_test_custom_config_key)
    # Lets tests that sign with the test key know that the build trusts it.
    target_compile_definitions(korvel_build_settings INTERFACE KORVEL_TRUSTS_TEST_SIGNING_KEY=1)
endif()

# The rendezvous host used when no option, no stored server and no server list names one.
if(KORVEL_TEST_BUILD)
    set(korvel_default_rendezvous_host "127.0.0.1")
else()
    set(korvel_default_rendezvous_host "rs.korvel.net")
endif()
set(KORVEL_RENDEZVOUS_HOST "" CACHE STRING
    "Built-in rendezvous host name without port (empty: the default of the build kind)")
if(NOT KORVEL_RENDEZVOUS_HOST STREQUAL "")
    set(korvel_default_rendezvous_host "${KORVEL_RENDEZVOUS_HOST}")
endif()
target_compile_definitions(korvel_build_settings INTERFACE
    KORVEL_RENDEZVOUS_HOST="${korvel_default_rendezvous_host}")

# The three STUN servers of the public-IPv6 probe (host:port, the first on 19302, the others on
# 3478) and the SOFTWARE text of its binding requests. The test build points all three at the
# IPv6 loopback, so the probe never resolves a public name there.
if(KORVEL_TEST_BUILD)
    set(korvel_default_stun_servers "[::1]:19302,[::1]:3478,[::1]:3478")
else()
    set(korvel_default_stun_servers
        "stun.l.google.com:19302,stun.cloudflare.com:3478,stun.nextcloud.com:3478")
endif()
set(KORVEL_STUN_SERVERS "" CACHE STRING
    "Three comma-separated STUN servers as host:port (empty: the default of the build kind)")
if(NOT KORVEL_STUN_SERVERS STREQUAL "")
    set(korvel_default_stun_servers "${KORVEL_STUN_SERVERS}")
endif()
string(REPLACE "," ";" korvel_stun_list "${korvel_default_stun_servers}")
list(LENGTH korvel_stun_list korvel_stun_count)
if(NOT korvel_stun_count EQUAL 3)
    message(FATAL_ERROR "KORVEL_STUN_SERVERS must name three servers: ${korvel_default_stun_servers}")
endif()
list(GET korvel_stun_list 0 korvel_stun_1)
list(GET korvel_stun_list 1 korvel_stun_2)
list(GET korvel_stun_list 2 korvel_stun_3)
set(KORVEL_STUN_SOFTWARE "korvel-service" CACHE STRING "SOFTWARE attribute of STUN requests")
target_compile_definitions(korvel_build_settings INTERFACE
    KORVEL_STUN_SERVER_1="${korvel_stun_1}" KORVEL_STUN_SERVER_2="${korvel_stun_2}"
    KORVEL_STUN_SERVER_3="${korvel_stun_3}" KORVEL_STUN_SOFTWARE="${KORVEL_STUN_SOFTWARE}")
