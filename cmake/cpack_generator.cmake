# cpack includes this for each generator it runs, after CPackConfig.cmake.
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
