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

# The directory where the core module (Corvex) goes, and with it every
# shipped plug-in: the host looks for plug-ins beside the core's binary. The
# Python modules take their directory from here.
set(KZ_RUNTIME_PLUGIN_DIR "${PROJECT_BINARY_DIR}/python")

# A plug-in built on the plug-in support framework (runtime_plugins/include):
#   kz_add_async_runtime_plugin(<target>
#     OUTPUT_NAME <file stem> OUTPUT_DIRECTORY <dir>
#     RUNTIME_HEADER <header of the vendor runtime, path from the repository root>
#     RUNTIME_CLASS <the vendor runtime class, derived from KZ::AsyncRuntimeBase>
#     SOURCES <sources...> [LINK_LIBRARIES <libs...>] [DEFINITIONS <definitions...>])
# The framework's entry points are compiled into the plug-in for that class.
function(kz_add_async_runtime_plugin target)
  cmake_parse_arguments(ASYNC "" "OUTPUT_NAME;OUTPUT_DIRECTORY;RUNTIME_HEADER;RUNTIME_CLASS"
                        "SOURCES;LINK_LIBRARIES;DEFINITIONS" ${ARGN})
  if(NOT ASYNC_RUNTIME_HEADER OR NOT ASYNC_RUNTIME_CLASS)
    message(FATAL_ERROR "kz_add_async_runtime_plugin(${target}): RUNTIME_HEADER and RUNTIME_CLASS are required")
  endif()
  kz_add_runtime_plugin(${target}
    OUTPUT_NAME "${ASYNC_OUTPUT_NAME}"
    OUTPUT_DIRECTORY "${ASYNC_OUTPUT_DIRECTORY}"
    SOURCES "${PROJECT_SOURCE_DIR}/runtime_plugins/include/kz_plugin_async_entry_points.cpp" ${ASYNC_SOURCES}
    LINK_LIBRARIES kz_plugin_framework ${ASYNC_LINK_LIBRARIES}
    DEFINITIONS "KZ_PLUGIN_RUNTIME_HEADER=\"${ASYNC_RUNTIME_HEADER}\""
                "KZ_PLUGIN_RUNTIME_CLASS=${ASYNC_RUNTIME_CLASS}" ${ASYNC_DEFINITIONS})
endfunction()
