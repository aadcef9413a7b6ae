# The modules' bitmaps and sound are drawn at build time by tools/gaugeart, a Linux program.
# The cross build builds it with the machine's own compiler, then runs it.
include(ExternalProject)

set(GAUGE_ART_DIR ${CMAKE_BINARY_DIR}/art)
set(_tool ${CMAKE_BINARY_DIR}/tools-native/gaugeart)
ExternalProject_Add(gaugeart_native
    SOURCE_DIR ${CMAKE_SOURCE_DIR}/tools
    BINARY_DIR ${CMAKE_BINARY_DIR}/tools-native
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=cc -DCMAKE_CXX_COMPILER=c++
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${_tool})

set(GAUGE_ART_STAMP ${GAUGE_ART_DIR}/art.stamp)
add_custom_command(OUTPUT ${GAUGE_ART_STAMP}
    COMMAND ${_tool} ${GAUGE_ART_DIR}
    COMMAND ${CMAKE_COMMAND} -E touch ${GAUGE_ART_STAMP}
    DEPENDS gaugeart_native ${_tool}
    COMMENT "Drawing the gauges' bitmaps and sound")
add_custom_target(gauge_art DEPENDS ${GAUGE_ART_STAMP})

# Compiles a module's .rc template with the drawn art's absolute paths filled in.
function(gauge_resources out_var rc_template)
    get_filename_component(_name ${rc_template} NAME_WLE)
    set(_rc ${CMAKE_CURRENT_BINARY_DIR}/${_name})
    configure_file(${rc_template} ${_rc} @ONLY)
    set_source_files_properties(${_rc} PROPERTIES OBJECT_DEPENDS ${GAUGE_ART_STAMP})
    set(${out_var} ${_rc} PARENT_SCOPE)
endfunction()
