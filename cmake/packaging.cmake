# The archive an integrator copies onto a panel (armhf) or a Linux PC (amd64):
# the plug-in library with its SONAME links and the public header, nothing
# else. `cpack` in a build directory makes it, named after the architecture:
#   plc_driver-<version>-linux-<arch>.tar.gz
#     plc_driver-<version>-linux-<arch>/lib/libplc_driver.so.<version> (+ links)
#     plc_driver-<version>-linux-<arch>/include/plc_driver.h
#     plc_driver-<version>-linux-<arch>/share/doc/plc_driver/README.md

# Debian's names for the architectures the library is built for.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(PLC_PACKAGE_ARCH amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm" AND CMAKE_C_COMPILER MATCHES "gnueabihf")
  set(PLC_PACKAGE_ARCH armhf)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(PLC_PACKAGE_ARCH arm64)
else()
  string(TOLOWER ${CMAKE_SYSTEM_PROCESSOR} PLC_PACKAGE_ARCH)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT plc_doc OPTIONAL)

set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_SYSTEM_NAME linux-${PLC_PACKAGE_ARCH})
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
# Only the driver directory's install rules and the documentation go in, so
# whatever the tools, tests or bundled GoogleTest install stays out.
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${PROJECT_BINARY_DIR}/driver;${PROJECT_NAME};ALL;/"
  "${PROJECT_BINARY_DIR};${PROJECT_NAME};plc_doc;/")
# The panel needs no debug information; the build tree keeps it.
set(CPACK_STRIP_FILES ON)
include(CPack)
