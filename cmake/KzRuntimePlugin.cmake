# Every runtime plug-in, test fixtures included, is built by this one function:
#   kz_add_runtime_plugin(<target>
#     OUTPUT_NAME <file stem>          # the file is <file stem>.kzp
#     OUTPUT_DIRECTORY <dir>           # beside the binary that holds the core
#     SOURCES <sources...>
#     [LINK_LIBRARIES <libs...>] [DEFINITIONS <definitions...>])
# The plug-in carries its own copy of the foundation utilities, is compiled
# with hidden visibility and exports exactly the entry points declared in
# runtime_plugins/include/kz_plugin_entry_points.h, so no symbol of one
# deliverable resolves into another.
set(KZ_PLUGIN_EXPORT_MAP "${CMAKE_CURRENT_LIST_DIR}/../runtime_plugins/include/kz_plugin_entry_points.map")
get_filename_component(KZ_PLUGIN_EXPORT_MAP "${KZ_PLUGIN_EXPORT_MAP}" ABSOLUTE)

function(kz_add_runtime_plugin target)
  cmake_parse_arguments(PLUGIN "" "OUTPUT_NAME;OUTPUT_DIRECTORY" "SOURCES;LINK_LIBRARIES;DEFINITIONS" ${ARGN})
  if(NOT PLUGIN_OUTPUT_NAME OR NOT PLUGIN_OUTPUT_DIRECTORY OR NOT PLUGIN_SOURCES)
    message(FATAL_ERROR "kz_add_runtime_plugin(${target}): OUTPUT_NAME, OUTPUT_DIRECTORY and SOURCES are required")
  endif()
  add_library(${target} MODULE ${PLUGIN_SOURCES})
  target_link_libraries(${target} PRIVATE kz_utilities ${PLUGIN_LINK_LIBRARIES})
  target_compile_definitions(${target} PRIVATE ${PLUGIN_DEFINITIONS})
  target_link_options(${target} PRIVATE "-Wl,--version-script=${KZ_PLUGIN_EXPORT_MAP}")
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX ".kzp" OUTPUT_NAME "${PLUGIN_OUTPUT_NAME}"
    LIBRARY_OUTPUT_DIRECTORY "${PLUGIN_OUTPUT_DIRECTORY}"
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS "${KZ_PLUGIN_EXPORT_MAP}")
endfunction()
