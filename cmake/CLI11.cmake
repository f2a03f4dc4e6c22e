# CLI11 (Debian: libcli11-dev), the header-only parser of the tools' command lines, as the target
# CLI11::CLI11, and NIGHTCOMET_TOOLS: whether the tools (nightcomet-scores, nightcomet-sim,
# nightcomet-bench) are built. Without CLI11 a build of the server alone goes on without them; a
# build with the tests needs them. Its own CMake package is used where there is one. A cross build (mingw-w64) looks
# only under its own root, where Debian puts no CLI11: the build machine's headers are used
# instead, copied into the build folder, since adding /usr/include to a cross compiler's search
# path would put the build machine's C library before the target's.
set(NIGHTCOMET_TOOLS ON)
find_package(CLI11 CONFIG QUIET)
if(NOT TARGET CLI11::CLI11)
    find_path(NIGHTCOMET_CLI11_INCLUDE_DIR CLI/CLI.hpp NO_CMAKE_FIND_ROOT_PATH)
    if(NOT NIGHTCOMET_CLI11_INCLUDE_DIR)
        if(NIGHTCOMET_BUILD_TESTS)
            message(FATAL_ERROR "CLI11 not found: install libcli11-dev (the tools and their "
                "tests need it)")
        endif()
        message(STATUS "CLI11 not found (libcli11-dev): the server is built without the tools")
        set(NIGHTCOMET_TOOLS OFF)
        return()
    endif()
    set(NIGHTCOMET_CLI11_COPY ${CMAKE_BINARY_DIR}/cli11-include)
    file(COPY ${NIGHTCOMET_CLI11_INCLUDE_DIR}/CLI DESTINATION ${NIGHTCOMET_CLI11_COPY})
    add_library(CLI11::CLI11 INTERFACE IMPORTED)
    set_target_properties(CLI11::CLI11 PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES ${NIGHTCOMET_CLI11_COPY})
endif()
