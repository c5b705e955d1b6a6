# Every library follows one layout: sources and headers in <dir>/src (recursively), unit tests in
# <dir>/tests or the TESTS folder (one test executable per library), so a new file needs no CMake
# change.
# Headers are included from the source root: "qel_common/src/config/config.h", "src/ipc/message/data.h".

function(korvel_library name dir)
    cmake_parse_arguments(ARG "" "TESTS" "DEPS;EXCLUDE" ${ARGN})
    set(src_dir ${CMAKE_SOURCE_DIR}/${dir})
    if(EXISTS ${src_dir}/src)
        set(src_dir ${src_dir}/src)
    endif()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${src_dir}/*.cpp)
    foreach(ex ${ARG_EXCLUDE})
        list(REMOVE_ITEM sources ${src_dir}/${ex})
    endforeach()
    if(sources)
        add_library(${name} STATIC ${sources})
        set(scope PUBLIC)
    else()
        add_library(${name} INTERFACE)
        set(scope INTERFACE)
    endif()
    target_include_directories(${name} ${scope} ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/libs
        ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name} ${scope} ${ARG_DEPS} korvel_build_settings)

    set(test_dir ${CMAKE_SOURCE_DIR}/${dir}/tests)
    if(ARG_TESTS)
        set(test_dir ${CMAKE_SOURCE_DIR}/${ARG_TESTS})
    endif()
    if(KORVEL_TEST_BUILD AND EXISTS ${test_dir})
        file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${test_dir}/*.cpp)
        if(tests)
            add_executable(${name}_tests ${tests})
            target_link_libraries(${name}_tests PRIVATE ${name} korvel_testsupport GTest::gmock
                GTest::gtest_main)
            if(TARGET service)
                add_dependencies(${name}_tests service)
            endif()
            gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 120
                PROPERTIES ENVIRONMENT "KORVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
        endif()
    endif()
endfunction()

# Helpers shared by the tests of every library: log capture, temporary homes, child processes.
function(korvel_test_support)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/testsupport/*.cpp)
    add_library(korvel_testsupport STATIC ${sources})
    target_include_directories(korvel_testsupport PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/libs
        ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(korvel_testsupport PUBLIC fmt::fmt GTest::gtest Threads::Threads
        korvel_build_settings)
    target_compile_definitions(korvel_testsupport PUBLIC
        KORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        KORVEL_BINARY_DIR="${CMAKE_BINARY_DIR}"
        KORVEL_SERVICE_BINARY="${CMAKE_BINARY_DIR}/service")
endfunction()

# One benchmark executable per bench/*.cpp, named bench_<file>.
function(korvel_benchmarks)
    file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
    foreach(file ${benches})
        get_filename_component(stem ${file} NAME_WE)
        add_executable(bench_${stem} ${file})
        target_link_libraries(bench_${stem} PRIVATE korvel korvel_testsupport benchmark::benchmark)
    endforeach()
endfunction()

# One harness per fuzz/*.cpp defining LLVMFuzzerTestOneInput. Under KORVEL_FUZZ it is a libFuzzer
# binary; otherwise it is a replay program (fuzz/replay_main.cpp) and ctest replays its seed
# corpus in fuzz/corpus/<stem>.
function(korvel_fuzzers)
    file(GLOB harnesses CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cpp)
    list(REMOVE_ITEM harnesses ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
    foreach(file ${harnesses})
        get_filename_component(stem ${file} NAME_WE)
        if(KORVEL_FUZZ)
            add_executable(fuzz_${stem} ${file})
            target_compile_options(fuzz_${stem} PRIVATE -fsanitize=fuzzer,address,undefined)
            target_link_options(fuzz_${stem} PRIVATE -fsanitize=fuzzer,address,undefined)
        elseif(KORVEL_TEST_BUILD)
            add_executable(fuzz_${stem} ${file} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
            if(EXISTS ${CMAKE_SOURCE_DIR}/fuzz/corpus/${stem})
                add_test(NAME fuzz_replay_${stem}
                    COMMAND fuzz_${stem} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${stem})
            endif()
        else()
            continue()
        endif()
        target_link_libraries(fuzz_${stem} PRIVATE korvel)
    endforeach()
endfunction()
