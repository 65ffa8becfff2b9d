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

# A library that nothing calls is not a dependency: the program does not map it, nor what it brings.
add_link_options(LINKER:--as-needed)
