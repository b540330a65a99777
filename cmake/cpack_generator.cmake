# cpack includes this for each generator it runs, after CPackConfig.cmake.

# Before it installs, cpack brings each project up to date with
# `cmake --build . --target preinstall`, which builds one job at a time
# unless told otherwise; a caller's own setting wins.
if(NOT DEFINED ENV{CMAKE_BUILD_PARALLEL_LEVEL})
  cmake_host_system_information(RESULT _plc_cores QUERY NUMBER_OF_LOGICAL_CORES)
  set(ENV{CMAKE_BUILD_PARALLEL_LEVEL} ${_plc_cores})
endif()

if(CPACK_GENERATOR STREQUAL "DEB")
  # Every component of the whole project, under /usr, the library in the
  # multiarch directory (the driver's install rules read PLC_INSTALL_LIBDIR).
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_PLC_BINARY_DIR};plc_driver;ALL;/")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_CUSTOM_INSTALL_VARIABLES "PLC_INSTALL_LIBDIR=lib/${CPACK_PLC_MULTIARCH}")
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/cpack_compress_man.cmake)
  # Each component's description begins with its own synopsis.
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
endif()
