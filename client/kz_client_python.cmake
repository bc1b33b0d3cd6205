# The Python module Tessaro: the client library and the binding code that the
# Python modules share; no engine. Included from the top level once the client
# library and the shared binding library exist.
include("${PROJECT_SOURCE_DIR}/cmake/KzPythonModules.cmake")
kz_add_python_module(Tessaro
  "${CMAKE_CURRENT_LIST_DIR}/kz_client_python.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/kz_client_python_functions.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/kz_client_python_values.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/kz_client_python_inputs.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/kz_client_python_delivery.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/kz_client_python_ai_model.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/kz_client_python_ai_model_async.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/kz_client_python_models.cpp")
target_link_libraries(Tessaro PRIVATE kz_python_common kz_client)
