# Compiler settings shared by every target of both builds.
option(GAUGE_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(GAUGE_FUZZ "Coverage for libFuzzer in every target (clang, with GAUGE_SANITIZE)" OFF)

add_library(gauge_warnings INTERFACE)
# No fused multiply-adds anywhere: the gauges' roundings are part of their results and must be
# the same in the modules, the Linux build and on any machine.
add_compile_options(-ffp-contract=off)
target_compile_options(gauge_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                       -Wno-sign-conversion -Werror)

if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
    # Modules: every CPU the panel host ran on, so the Pentium's instruction set and the x87
    # FPU only (no CMOV, MMX or SSE of any level). Variables are stored at their declared
    # precision (-ffloat-store), so that no value keeps the x87 register's wider range. No C++
    # run time, no exceptions, no RTTI.
    add_compile_options(-march=pentium -mtune=pentium -mfpmath=387 -mno-mmx -mno-sse
                        -ffloat-store -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
                        -fno-stack-protector)
    # No compiler run-time either: the start-up, the memory routines and the maths come from
    # frame/runtime/, built for the Pentium like the rest, and the DLLs are imported directly.
    set(GAUGE_MODULE_LINK_OPTIONS -s -nostdlib -Wl,--entry,_DllMainCRTStartup@12
        -Wl,--no-insert-timestamp -Wl,--enable-stdcall-fixup
        -Wl,--major-os-version,4 -Wl,--minor-os-version,0
        -Wl,--major-subsystem-version,4 -Wl,--minor-subsystem-version,0)
    # Only the libraries each module names: no default list of Windows DLLs.
    set(CMAKE_C_STANDARD_LIBRARIES "")
    set(CMAKE_CXX_STANDARD_LIBRARIES "")
elseif(GAUGE_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
    # gold links the large test programs in about half the time of the default linker.
    include(CheckLinkerFlag)
    check_linker_flag(CXX -fuse-ld=gold GAUGE_HAVE_GOLD)
    if(GAUGE_HAVE_GOLD)
        add_link_options(-fuse-ld=gold)
    endif()
endif()
if(GAUGE_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# A gauge module: a 32-bit DLL named <name>.gau with exports from its .def file and
# resources from its .rc file, copied to dist/.
function(add_gauge_module target)
    cmake_parse_arguments(ARG "" "NAME;DEF;RC" "SOURCES;LIBS" ${ARGN})
    add_library(${target} SHARED ${ARG_SOURCES} ${ARG_DEF} ${ARG_RC})
    set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME "${ARG_NAME}" SUFFIX ".gau")
    target_link_libraries(${target} PRIVATE gauge_warnings ${ARG_LIBS})
    target_link_options(${target} PRIVATE ${GAUGE_MODULE_LINK_OPTIONS})
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_SOURCE_DIR}/dist
        COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> ${CMAKE_SOURCE_DIR}/dist/
        VERBATIM)
endfunction()

# Adds each named directory that has a CMakeLists.txt.
macro(gauge_optional_subdirectories)
    foreach(_dir ${ARGN})
        if(EXISTS ${CMAKE_SOURCE_DIR}/${_dir}/CMakeLists.txt)
            add_subdirectory(${_dir})
        endif()
    endforeach()
endmacro()
