# Compiler and linker settings, the same for every file.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

# Assertions stay on in every build, so NDEBUG is never defined.
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -g1")
set(CMAKE_CXX_FLAGS_DEBUG "-O0 -g")

add_compile_options(
    -Wall -Wextra -Wformat=2
    # Tables of slots use designated initialisers and leave the rest empty.
    -Wno-missing-field-initializers
    -fwrapv -fno-strict-aliasing -ffp-contract=off
    # Sixteen-byte guest atomics are one host instruction.
    -mcx16
    # Coroutines jump between stacks, which fortified longjmp and shadow stacks both refuse.
    -U_FORTIFY_SOURCE -fcf-protection=none
    # File names in messages are relative to the project, also as ccache spells them.
    -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/= -fmacro-prefix-map=../../=
    # Instance records derive from their parents; their members still have fixed offsets.
    "$<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions;-Wno-invalid-offsetof>"
    # Run-time helpers are looked up by address, so identical functions must stay distinct.
    $<$<CXX_COMPILER_ID:GNU>:-fno-ipa-icf>)

if(ZOVA_WERROR)
    add_compile_options(-Werror)
endif()

if(ZOVA_SANITIZE)
    add_compile_options(-O1 -g1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()

# Every file is instrumented for coverage; only the fuzz targets themselves link the fuzzer's main().
if(ZOVA_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "ZOVA_FUZZ: the fuzz targets need clang")
    endif()
    add_compile_options(-O1 -gline-tables-only -fno-omit-frame-pointer
                        -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()

if(ZOVA_LTO)
    include(CheckIPOSupported)
    check_ipo_supported(RESULT ZOVA_LTO_SUPPORTED OUTPUT ZOVA_LTO_ERROR LANGUAGES CXX C)
    if(NOT ZOVA_LTO_SUPPORTED)
        message(FATAL_ERROR "ZOVA_LTO: the compiler cannot optimise at link time: ${ZOVA_LTO_ERROR}")
    endif()
    set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
    # The link generates code on as many threads as the host has.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        set(CMAKE_CXX_COMPILE_OPTIONS_IPO -flto=auto -fno-fat-lto-objects)
        set(CMAKE_C_COMPILE_OPTIONS_IPO -flto=auto -fno-fat-lto-objects)
    endif()
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
    # Relative paths let different checkouts share their results.
    set(CMAKE_CXX_COMPILER_LAUNCHER
        env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${CCACHE_PROGRAM})
endif()

find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
    add_link_options(-fuse-ld=mold)
endif()

# Start-up reads the program's whole table of relative relocations, one for each pointer in its data (1.7 MB in the
# release build), and the pages of code of every file's static constructors, which register the types. Packed, the
# table is about 30 KB (the C library reads that form from 2.36 on), and the constructors can lie together. mold 1.x
# packs the table without naming the C library's version that reads it, so that the program does not start: a
# linker packs it only once a program that it linked so has run; otherwise GNU ld links the program, and it groups
# the constructors itself.
include(CheckCXXSourceRuns)
set(ZOVA_PACKED_RELOCATIONS_PROGRAM "int value = 1; int* pointer = &value; int main() { return *pointer - 1; }")
set(ZOVA_PROGRAM_LINK_OPTIONS)
if(MOLD_PROGRAM)
    set(CMAKE_REQUIRED_LINK_OPTIONS -fuse-ld=mold LINKER:-z,pack-relative-relocs)
    check_cxx_source_runs("${ZOVA_PACKED_RELOCATIONS_PROGRAM}" ZOVA_MOLD_PACKS_RELOCATIONS)
    if(ZOVA_MOLD_PACKS_RELOCATIONS)
        set(ZOVA_PROGRAM_LINK_OPTIONS LINKER:-z,pack-relative-relocs LINKER:-z,keep-text-section-prefix)
    endif()
endif()
if(NOT ZOVA_PROGRAM_LINK_OPTIONS)
    set(CMAKE_REQUIRED_LINK_OPTIONS -fuse-ld=bfd LINKER:-z,pack-relative-relocs)
    check_cxx_source_runs("${ZOVA_PACKED_RELOCATIONS_PROGRAM}" ZOVA_BFD_PACKS_RELOCATIONS)
    if(ZOVA_BFD_PACKS_RELOCATIONS)
        set(ZOVA_PROGRAM_LINK_OPTIONS -fuse-ld=bfd LINKER:-z,pack-relative-relocs)
    elseif(MOLD_PROGRAM)
        set(ZOVA_PROGRAM_LINK_OPTIONS LINKER:-z,keep-text-section-prefix)
    endif()
endif()
unset(CMAKE_REQUIRED_LINK_OPTIONS)

# A library that nothing calls is not a dependency: the program does not map it, nor what it brings.
add_link_options(LINKER:--as-needed)
