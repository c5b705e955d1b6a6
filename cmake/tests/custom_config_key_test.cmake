# cmake -P: the configure-time check of the custom-configuration key takes what the service's
# decoder turns into 32 bytes and refuses the rest, each refusal with its reason.
include(${CMAKE_CURRENT_LIST_DIR}/../custom_config_key.cmake)

string(REPEAT "A" 43 zero_key)
string(REPEAT "/" 42 ones)
string(REPEAT "A" 42 thirty_one_bytes)
string(REPEAT "A" 86 sixty_four_bytes)
string(REPEAT "A" 44 thirty_three_bytes)
set(test_key "L68avFtxeJ70xBiUe4ABmiQ9iz0/gbXknYLXQvtxhxo=")

# key|the start of the reason, empty when the key is taken
set(cases
    "${test_key}|"
    "+twShmjNu009A3HaQppOyf95boau4VDW7ETvehR81xk=|"
    "${zero_key}=|"
    "${ones}w=|"
    "abc|it has 3 characters"
    "|it has 0 characters"
    "L68avFtxeJ70xBiUe4ABmiQ9iz0/gbXknYLXQvtxhxo|it has 43 characters"
    " ${test_key}|it has 45 characters"
    "${sixty_four_bytes}==|it has 88 characters"
    "${thirty_three_bytes}|standard base64 has only"
    "${thirty_one_bytes}==|standard base64 has only"
    "L68avFtxeJ70xBiUe4ABmiQ9iz0_gbXknYLXQvtxhxo=|standard base64 has only"
    "L68avFtxeJ70xBiUe4ABmiQ9iz0/gbXknYLXQvtxhx\n=|standard base64 has only"
    "L68avFtxeJ70xBiUe4ABmiQ9iz0/gbXknYLXQvtxhxp=|its 43rd character"
    "${ones}/=|its 43rd character")

set(failures "")
foreach(case IN LISTS cases)
    string(FIND "${case}" "|" bar REVERSE)
    string(SUBSTRING "${case}" 0 ${bar} key)
    math(EXPR reason_start "${bar} + 1")
    string(SUBSTRING "${case}" ${reason_start} -1 expected)
    korvel_custom_config_key_problem("${key}" problem)
    if(expected STREQUAL "")
        if(NOT problem STREQUAL "")
            string(APPEND failures "\n  \"${key}\" refused: ${problem}")
        endif()
    else()
        string(FIND "${problem}" "${expected}" at)
        if(NOT at EQUAL 0)
            string(APPEND failures "\n  \"${key}\": \"${problem}\", expected \"${expected}...\"")
        endif()
    endif()
endforeach()
if(failures)
    message(FATAL_ERROR "custom-configuration key check:${failures}")
endif()
