# What a folder's CMakeLists.txt can say.

# Generated headers are included by their path from here, just as written ones are from src/.
set(ZOVA_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)

# Adds every folder under `root` that has a CMakeLists.txt, so that a new one needs no central list.
function(zova_add_folders root)
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${root}/CMakeLists.txt)
    foreach(list IN LISTS lists)
        cmake_path(GET list PARENT_PATH folder)
        add_subdirectory(${folder})
    endforeach()
endfunction()

# The folder's own sources.
function(zova_sources)
    target_sources(zova_core PRIVATE ${ARGN})
endfunction()

# The folder's own unit tests.
function(zova_unit_tests)
    target_sources(zova-unit-tests PRIVATE ${ARGN})
endfunction()

# zova_generate(<name> TOOL <script in tools/> ARGS <argument>... OUTPUTS <file>... [DEPENDS <file>...])
#
# Runs a generator before anything is compiled. OUTPUTS are relative to ZOVA_GENERATED_DIR, which is
# also where the generator runs; those that end in .cpp become part of the program. A generator may
# leave an output untouched when its text is unchanged, and then nothing is recompiled.
function(zova_generate name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "TOOL" "ARGS;OUTPUTS;DEPENDS")
    list(TRANSFORM arg_OUTPUTS PREPEND ${ZOVA_GENERATED_DIR}/)
    foreach(output IN LISTS arg_OUTPUTS)
        cmake_path(GET output PARENT_PATH folder)
        file(MAKE_DIRECTORY ${folder})
    endforeach()

    add_custom_command(
        OUTPUT ${arg_OUTPUTS}
        COMMAND ${Python3_EXECUTABLE} -B ${PROJECT_SOURCE_DIR}/tools/${arg_TOOL} ${arg_ARGS}
        DEPENDS ${PROJECT_SOURCE_DIR}/tools/${arg_TOOL} ${arg_DEPENDS}
        WORKING_DIRECTORY ${ZOVA_GENERATED_DIR}
        COMMENT "Generating ${name}"
        VERBATIM)
    add_custom_target(generate-${name} DEPENDS ${arg_OUTPUTS})
    add_dependencies(zova_core generate-${name})

    list(FILTER arg_OUTPUTS INCLUDE REGEX "\\.cpp$")
    if(arg_OUTPUTS)
        zova_sources(${arg_OUTPUTS})
    endif()
endfunction()

# The folder's instruction tables. Beside where x.decode would be included from, each gives x.records.inc and
# x.decode.inc.
function(zova_decoders)
    foreach(table IN LISTS ARGN)
        cmake_path(ABSOLUTE_PATH table)
        cmake_path(RELATIVE_PATH table BASE_DIRECTORY ${PROJECT_SOURCE_DIR}/src OUTPUT_VARIABLE stem)
        cmake_path(REMOVE_EXTENSION stem)
        string(REPLACE / - name ${stem})
        zova_generate(${name} TOOL decodegen.py ARGS ${table} ${stem}
            OUTPUTS ${stem}.records.inc ${stem}.decode.inc DEPENDS ${table})
    endforeach()
endfunction()
