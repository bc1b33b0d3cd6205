# cmake --install: the Python modules, the runtime plug-ins beside them (the
# core loads plug-ins from the directory of the binary that holds it) and the
# post-processing worker script, all in one directory of the prefix:
#   <prefix>/${KZ_INSTALL_PYTHON_DIR}/Corvex*.so, Tessaro*.so, *.kzp, pproc_worker.py
# Python finds them once that directory is on sys.path (PYTHONPATH).
#
# With KZ_INSTALL_STANDINS the stand-in vendor libraries go into standin/
# below it and the plug-ins find them there; on a machine with the vendor
# runtimes installed, turn it off so the plug-ins link the real libraries.
include(GNUInstallDirs)

set(KZ_INSTALL_PYTHON_DIR "${CMAKE_INSTALL_LIBDIR}/kezoro/python" CACHE STRING
  "Directory below the install prefix for the Python modules and the runtime plug-ins")
option(KZ_INSTALL_STANDINS "Install the stand-in vendor libraries for the plug-ins" ON)

set(kz_install_modules Corvex Tessaro)
set(kz_install_plugins akida_plugin deepx_plugin rknn_plugin)
set(kz_install_standins akida_standin dxrt_standin rknn_standin)

foreach(target ${kz_install_modules})
  if(TARGET ${target})
    install(TARGETS ${target} LIBRARY DESTINATION "${KZ_INSTALL_PYTHON_DIR}")
  endif()
endforeach()

foreach(target ${kz_install_plugins})
  if(TARGET ${target})
    if(KZ_INSTALL_STANDINS)
      set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/standin")
    endif()
    install(TARGETS ${target} LIBRARY DESTINATION "${KZ_INSTALL_PYTHON_DIR}")
  endif()
endforeach()

if(KZ_INSTALL_STANDINS)
  foreach(target ${kz_install_standins})
    if(TARGET ${target})
      install(TARGETS ${target} LIBRARY DESTINATION "${KZ_INSTALL_PYTHON_DIR}/standin")
    endif()
  endforeach()
endif()

install(FILES "${PROJECT_SOURCE_DIR}/Core/PrePostProcessors/pproc_worker.py" DESTINATION "${KZ_INSTALL_PYTHON_DIR}")
