# Python extension modules, built with pybind11 for the interpreter given as
# Python3_EXECUTABLE (/usr/bin/python3; scripts/build.sh passes it).
find_package(Python3 REQUIRED COMPONENTS Interpreter Development.Module)
find_package(pybind11 CONFIG REQUIRED)

# Every module lands here, so that one directory on sys.path reaches them all;
# the runtime plug-ins are built into the same directory (KzRuntimePlugin.cmake).
set(KZ_PYTHON_MODULE_DIR "${KZ_RUNTIME_PLUGIN_DIR}")

# Binding code for a module: position-independent, hidden visibility.
function(kz_python_binding_library name)
  add_library(${name} STATIC ${ARGN})
  target_link_libraries(${name} PUBLIC pybind11::headers Python3::Module)
  set_target_properties(${name} PROPERTIES
    POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# kz_add_python_module(<name> <sources>...): a module that exports only its
# initialisation function, so that everything it links stays its own copy.
function(kz_add_python_module name)
  pybind11_add_module(${name} MODULE NO_EXTRAS ${ARGN})
  set(map "${CMAKE_CURRENT_BINARY_DIR}/${name}.map")
  file(CONFIGURE OUTPUT "${map}" CONTENT "{ global: PyInit_${name}; local: *; };\n")
  target_link_options(${name} PRIVATE "-Wl,--version-script=${map}")
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${KZ_PYTHON_MODULE_DIR}"
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS "${map}")
endfunction()
