# How much of its debug information a build tree keeps. Each test executable links its own copy
# of every library, so debug information and the sanitizers' metadata were most of the dev, asan
# and tsan trees. Crashes still show file and line: in the sanitizers' reports, which g++'s
# runtime symbolizes in process, and in gdb.

# Compressed debug sections: gdb and the sanitizers' symbolizer read them as they are.
add_compile_options(-gz)
add_link_options(-gz)

# A static library is a thin archive: it names its objects instead of holding a second copy.
foreach(lang C CXX)
    set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

if(KORVEL_SANITIZE)
    # -Og in place of the Debug build's -O0: the same checks, assertions and lines, but the small
    # template functions that -O0 emits one by one, each with its own check records and a mangled
    # name kilobytes long, are inlined. The tree is under half the size and the tests run faster.
    add_compile_options(-Og)
elseif(NOT KORVEL_TSAN AND NOT KORVEL_FUZZ)
    # Without a sanitizer an executable needs only the line tables: the rest stays in one .dwo
    # beside each object, where gdb finds it. g++'s sanitizer runtime reads no .dwo, so the
    # sanitizer builds keep their debug information in the executables.
    add_compile_options($<$<CONFIG:Debug,RelWithDebInfo>:-gsplit-dwarf>)
endif()
