# Every library follows one layout: sources and headers in <dir>/src (recursively), unit tests in
# <dir>/tests or the TESTS folder (one test executable per library), so a new file needs no CMake
# change.
# Headers are included from the source root: "qel_common/src/config/config.h", "src/ipc/message/data.h".
#
# Each library sees only its own headers and those of the libraries it depends on: it gets an
# include root of its own in the build tree that holds one symbolic link, named after its folder
# ("osapi", "qel_common", "src", "testsupport"), and only that root is on its include path (PUBLIC,
# so dependents inherit it). An include that runs the wrong way does not compile.

# Gives <target> the root <build>/include_roots/<target>/ in which <link> points at <dir>.
# Macro paths of headers reached through the link read as they would from the source root, so a
# record logged from a header names the same file as before.
function(korvel_include_root target scope link dir)
    set(root ${CMAKE_BINARY_DIR}/include_roots/${target})
    # A build tree of an older layout may hold a link where a folder now goes: making the folder
    # through it would reach into the source tree.
    set(prefix_path ${root})
    string(REPLACE "/" ";" components "${link}")
    foreach(component ${components})
        set(prefix_path ${prefix_path}/${component})
        if(IS_SYMLINK ${prefix_path})
            file(REMOVE ${prefix_path})
        endif()
    endforeach()
    get_filename_component(link_parent ${root}/${link} DIRECTORY)
    file(MAKE_DIRECTORY ${link_parent})
    file(CREATE_LINK ${dir} ${root}/${link} SYMBOLIC)
    file(RELATIVE_PATH prefix ${CMAKE_SOURCE_DIR} ${dir})
    string(REGEX REPLACE "${link}$" "" prefix "${prefix}")
    target_include_directories(${target} ${scope} ${root})
    target_compile_options(${target} ${scope} "-fmacro-prefix-map=${root}/=${prefix}")
endfunction()

#
# A folder of src/ is a library of its own, named with LINK after its path from the source root
# ("src/ipc/wire"), so that the folders of src/ keep their direction by the same rule.
function(korvel_library name dir)
    cmake_parse_arguments(ARG "" "TESTS;E2E;LINK" "DEPS;EXCLUDE" ${ARGN})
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
    get_filename_component(link ${dir} NAME)
    if(ARG_LINK)
        set(link ${ARG_LINK})
    endif()
    korvel_include_root(${name} ${scope} ${link} ${CMAKE_SOURCE_DIR}/${dir})
    target_link_libraries(${name} ${scope} ${ARG_DEPS} korvel_build_settings)
    korvel_header_includes(headers ${link} ${CMAKE_SOURCE_DIR}/${dir} ${src_dir})
    korvel_header_check(${name} INCLUDES ${headers})

    set(test_dir ${CMAKE_SOURCE_DIR}/${dir}/tests)
    if(ARG_TESTS)
        set(test_dir ${CMAKE_SOURCE_DIR}/${ARG_TESTS})
    endif()
    if(KORVEL_TEST_BUILD AND EXISTS ${test_dir})
        file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${test_dir}/*.cpp)
        set(e2e_tests)
        if(ARG_E2E)
            file(GLOB_RECURSE e2e_tests CONFIGURE_DEPENDS ${test_dir}/${ARG_E2E}/*.cpp)
            list(REMOVE_ITEM tests ${e2e_tests})
        endif()
        korvel_test_executable(${name}_tests unit ${name} ${test_dir} ${tests})
        korvel_test_executable(${name}_e2e_tests e2e ${name} ${test_dir} ${e2e_tests})
    endif()
endfunction()

# A layer of a library whose folders share one source tree: the ENTRIES of <dir>/src (folders,
# and top-level files named without their extension) build the library <name>, whose root holds
# one link per entry, at the path it has from the libraries' folder ("qel_common/src/json",
# "qel_common/src/result.h"). Its headers are included as before; one layer sees another only
# through DEPS.
function(korvel_layer name dir)
    cmake_parse_arguments(ARG "" "" "ENTRIES;DEPS" ${ARGN})
    get_filename_component(library ${dir} NAME)
    set(sources)
    foreach(entry ${ARG_ENTRIES})
        set(path ${CMAKE_SOURCE_DIR}/${dir}/src/${entry})
        if(IS_DIRECTORY ${path})
            file(GLOB_RECURSE found CONFIGURE_DEPENDS ${path}/*.cpp)
            list(APPEND sources ${found})
        elseif(EXISTS ${path}.cpp)
            list(APPEND sources ${path}.cpp)
        endif()
    endforeach()
    add_library(${name} STATIC ${sources})
    set(headers)
    foreach(entry ${ARG_ENTRIES})
        set(path ${CMAKE_SOURCE_DIR}/${dir}/src/${entry})
        if(IS_DIRECTORY ${path})
            korvel_include_root(${name} PUBLIC ${library}/src/${entry} ${path})
            korvel_header_includes(found ${library}/src/${entry} ${path} ${path})
            list(APPEND headers ${found})
        else()
            korvel_include_root(${name} PUBLIC ${library}/src/${entry}.h ${path}.h)
            list(APPEND headers ${library}/src/${entry}.h)
        endif()
    endforeach()
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} korvel_build_settings)
    korvel_header_check(${name} INCLUDES ${headers})
endfunction()

# One test executable of a library; its tests carry the ctest label <label> ("unit" or "e2e", the
# tests that start the service binary), so `ctest -L unit` runs the quick loop alone.
function(korvel_test_executable exe label library test_dir)
    set(sources ${ARGN})
    if(NOT sources)
        return()
    endif()
    add_executable(${exe} ${sources})
    korvel_include_root(${exe} PRIVATE tests ${test_dir})
    target_link_libraries(${exe} PRIVATE ${library} korvel_testsupport GTest::gmock
        GTest::gtest_main)
    if(TARGET service)
        add_dependencies(${exe} service)
    endif()
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 120
        PROPERTIES ENVIRONMENT "KORVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}" LABELS ${label})
endfunction()

# Helpers shared by the tests of every library: log capture, temporary homes, child processes.
function(korvel_test_support)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/testsupport/*.cpp)
    # testsupport/programs/ holds programs of their own (korvel_test_programs below).
    list(FILTER sources EXCLUDE REGEX "/testsupport/programs/")
    add_library(korvel_testsupport STATIC ${sources})
    korvel_include_root(korvel_testsupport PUBLIC testsupport ${CMAKE_SOURCE_DIR}/testsupport)
    korvel_header_includes(headers testsupport ${CMAKE_SOURCE_DIR}/testsupport
        ${CMAKE_SOURCE_DIR}/testsupport)
    korvel_header_check(korvel_testsupport INCLUDES ${headers})
    target_link_libraries(korvel_testsupport PUBLIC fmt::fmt GTest::gtest Threads::Threads
        korvel_build_settings)
    target_compile_definitions(korvel_testsupport PUBLIC
        KORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        KORVEL_BINARY_DIR="${CMAKE_BINARY_DIR}"
        KORVEL_SERVICE_BINARY="${CMAKE_BINARY_DIR}/service")
endfunction()

# The tests' stand-in GUI, which tests install set-group-ID in the bundles they make, and a
# library of another user's that they preload into programs. Neither is instrumented: a
# sanitizer's runtime must come first in every program that the library is preloaded into, and
# the thread sanitizer may run its program again, which a set-group-ID program may not.
function(korvel_test_programs)
    add_executable(korvel_gui_stand_in ${CMAKE_SOURCE_DIR}/testsupport/programs/gui_stand_in.cpp
        ${CMAKE_SOURCE_DIR}/testsupport/frame_client.cpp)
    add_library(korvel_foreign_library SHARED
        ${CMAKE_SOURCE_DIR}/testsupport/programs/foreign_library.cpp
        ${CMAKE_SOURCE_DIR}/testsupport/frame_client.cpp)
    foreach(program korvel_gui_stand_in korvel_foreign_library)
        korvel_include_root(${program} PRIVATE testsupport ${CMAKE_SOURCE_DIR}/testsupport)
        target_compile_options(${program} PRIVATE -fno-sanitize=all)
        target_link_options(${program} PRIVATE -fno-sanitize=all)
        add_dependencies(korvel_testsupport ${program})
    endforeach()
    target_compile_definitions(korvel_testsupport PUBLIC
        KORVEL_GUI_STAND_IN="$<TARGET_FILE:korvel_gui_stand_in>"
        KORVEL_FOREIGN_LIBRARY="$<TARGET_FILE:korvel_foreign_library>")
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
                set_tests_properties(fuzz_replay_${stem} PROPERTIES LABELS unit)
            endif()
        else()
            continue()
        endif()
        target_link_libraries(fuzz_${stem} PRIVATE korvel)
    endforeach()
endfunction()

# The include roots keep the layers apart only for what a library's own sources compile: a header
# that only a higher layer includes would see that layer's roots there, so a wrong-way include in
# it would build. Each header is therefore also compiled on its own, through a one-line source in
# the build tree, with exactly the include roots, definitions and dependencies of <target>: a
# header that reaches past them, or that does not stand on its own, fails the default build.
# INCLUDES are the headers as they are included ("qel_common/src/json/json_reader.h"). Only the
# compiler's diagnostics are wanted, so no object is made (syntax_only_compile.sh).
function(korvel_header_check target)
    cmake_parse_arguments(ARG "" "" "INCLUDES" ${ARGN})
    if(NOT ARG_INCLUDES)
        return()
    endif()
    set(sources)
    foreach(include ${ARG_INCLUDES})
        set(source ${CMAKE_BINARY_DIR}/header_check/${target}/${include}.cpp)
        # Written only when its line changes, so that configuring again rebuilds nothing.
        file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${include}\"\n")
        list(APPEND sources ${source})
    endforeach()
    add_library(${target}_header_check OBJECT ${sources})
    target_link_libraries(${target}_header_check PRIVATE ${target})
    set_target_properties(${target}_header_check PROPERTIES
        CXX_COMPILER_LAUNCHER ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/syntax_only_compile.sh)
    if(NOT TARGET header_check)
        add_custom_target(header_check)
    endif()
    add_dependencies(header_check ${target}_header_check)
endfunction()

# In <out>, the headers under <dir> as they are included through a link <link> to <base>.
function(korvel_header_includes out link base dir)
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${base} ${dir}/*.h)
    list(TRANSFORM headers PREPEND ${link}/)
    set(${out} ${headers} PARENT_SCOPE)
endfunction()
