# `cpack` in a build directory makes two kinds of package, in package/:
#
# The archive an integrator copies onto a panel (armhf, armel) or a Linux PC
# (amd64): the plug-in library with its SONAME links and the public header,
# nothing else.
#   plc_driver-<version>-linux-<arch>.tar.gz
#     plc_driver-<version>-linux-<arch>/lib/libplc_driver.so.<version> (+ links)
#     plc_driver-<version>-linux-<arch>/include/plc_driver.h
#     plc_driver-<version>-linux-<arch>/share/doc/plc_driver/README.md (+ docs/)
#
# Debian packages, one for each install component, with the library in the
# multiarch directory /usr/lib/<multiarch>:
#   libplc-driver1_<version>_<arch>.deb     component library
#   libplc-driver-dev_<version>_<arch>.deb  component headers
#   plc-driver-tools_<version>_<arch>.deb   component tools (builds with the tools)
#   plc-driver-panel-tools_<version>_<arch>.deb
#                                           component panel_tools (every build
#                                           with PLC_BUILD_PANEL_TOOLS)
# tests/package_check.sh checks both kinds.

# The README links into docs/, so wherever it goes the guides go beside it.
file(GLOB _plc_guides CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md ${PROJECT_SOURCE_DIR}/docs/*.png)
install(FILES ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT plc_doc OPTIONAL)
install(FILES ${_plc_guides} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT plc_doc)

set(CPACK_GENERATOR TGZ DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_SYSTEM_NAME linux-${PLC_DEB_ARCH})
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
# The archive takes only the driver directory's install rules and the
# documentation, so whatever the tools or the tests install stays out. The
# Debian packages take the whole project, one component at a time:
# cmake/cpack_generator.cmake switches to that for the DEB generator.
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${PROJECT_BINARY_DIR}/driver;${PROJECT_NAME};ALL;/"
  "${PROJECT_BINARY_DIR};${PROJECT_NAME};plc_doc;/")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_generator.cmake)
set(CPACK_PLC_BINARY_DIR ${PROJECT_BINARY_DIR})
set(CPACK_PLC_MULTIARCH ${PLC_MULTIARCH})
# The panel needs no debug information; the build tree keeps it.
set(CPACK_STRIP_FILES ON)

# ---- Debian packages ----------------------------------------------------------
set(PLC_PACKAGE_MAINTAINER "plc_driver maintainers <maintainers@users.noreply.c-seed-80c1473a.example>"
  CACHE STRING "Maintainer field of the Debian packages")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PLC_PACKAGE_MAINTAINER})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL library headers)
if(PLC_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
# The tools that run on a panel (plc_panel_tool) have a package of their own,
# made in every build, the ARM ones included; see "the panel's tools" below.
if(PLC_BUILD_PANEL_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL panel_tools)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${PLC_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Control files get the modes Debian requires (0644, scripts 0755), not the
# ones a group-writable checkout gave the sources they are copied from.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Each package depends on the exact version of the library package it came with.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
if(CMAKE_CROSSCOMPILING)
  # dpkg-shlibdeps knows only the build machine's libraries; the library
  # needs libc alone (the needed check holds it to PLC_GLIBC_MAX).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "libc6 (>= ${PLC_GLIBC_MAX})")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

set(_plc_about "plc_driver is a serial-line Modbus RTU driver plug-in for an
operator-panel host runtime. The host loads the shared library by name and
finds its entry points under plain C names; the driver polls Modbus RTU
slave 1 on COM1 and keeps the panel's local bits and words up to date. At
run time it needs the C library alone.")

# The first line of each description is the package's synopsis.
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libplc-driver1)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
# The loader's cache is refreshed through libc's ldconfig trigger.
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/libplc-driver1/triggers)
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION "Modbus RTU serial driver plug-in for operator panels
${_plc_about}

This package contains the shared library.")

set(CPACK_DEBIAN_HEADERS_PACKAGE_NAME libplc-driver-dev)
set(CPACK_DEBIAN_HEADERS_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_HEADERS_DEPENDS library)
set(CPACK_COMPONENT_HEADERS_DESCRIPTION "Modbus RTU serial driver plug-in for operator panels - development files
${_plc_about}

This package contains the public header plc_driver.h, which declares the
entry points, helpers and records a host uses, and the link for building
against the library.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME plc-driver-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DEPENDS library)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "panel host stand-in, Modbus slave simulator and panel memory tool
The tools that come with the plc_driver Modbus RTU driver plug-in.

panel-host stands in for the operator panel's host runtime: it loads the
driver, gives it the panel's memory areas and runs its poll loop, against a
simulated Modbus slave on a pseudo-terminal or against a serial device.

modbus-sim is a Modbus RTU slave simulator with fault switches, and panelctl
reads and writes the local bits and words of a running panel-host.")

# ---- the panel's tools ----------------------------------------------------------
# Programs that run on the panel beside its runtime. They link libstdc++ and
# libgcc in statically, so they need the C library alone; in a cross build,
# where dpkg-shlibdeps cannot look, the needed check holds them to
# PLC_GLIBC_MAX, as it does the library.
set(CPACK_DEBIAN_PANEL_TOOLS_PACKAGE_NAME plc-driver-panel-tools)
set(CPACK_DEBIAN_PANEL_TOOLS_PACKAGE_SECTION utils)
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PANEL_TOOLS_PACKAGE_DEPENDS "libc6 (>= ${PLC_GLIBC_MAX})")
endif()
set(CPACK_COMPONENT_PANEL_TOOLS_DESCRIPTION "Modbus RTU line tools that run on the operator panel
The tools that come with the plc_driver Modbus RTU driver plug-in for use on
the panel itself, beside the panel's runtime, as well as on a PC. They need
the C library alone at run time.

line-scan finds the rate, framing and slave address a Modbus RTU device
answers at, with the driver's own poll, waits and reply check.

line-tap relays the panel's serial line through a pseudo-terminal and shows
and records every frame, decoded and timed with the driver's own rules.")

# Every package carries its copyright and changelog under its own name, as
# Debian requires; the tools and the development package also the README
# and its guides.
# They are installed only with their component, never by a plain install.
set(_plc_changelog_gz ${PROJECT_BINARY_DIR}/debian/changelog.gz)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/debian)
execute_process(COMMAND gzip -9 -n -c ${CMAKE_CURRENT_LIST_DIR}/debian/changelog
  OUTPUT_FILE ${_plc_changelog_gz} RESULT_VARIABLE _plc_gzip_rc)
if(NOT _plc_gzip_rc EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${CMAKE_CURRENT_LIST_DIR}/debian/changelog")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog)
foreach(_plc_component library headers tools panel_tools)
  string(TOUPPER ${_plc_component} _plc_upper)
  set(_plc_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${_plc_upper}_PACKAGE_NAME})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${_plc_changelog_gz}
    DESTINATION ${_plc_docdir} COMPONENT ${_plc_component} EXCLUDE_FROM_ALL)
  if(NOT _plc_component STREQUAL "library")
    install(FILES ${PROJECT_SOURCE_DIR}/README.md
      DESTINATION ${_plc_docdir} COMPONENT ${_plc_component} EXCLUDE_FROM_ALL)
    install(FILES ${_plc_guides}
      DESTINATION ${_plc_docdir}/docs COMPONENT ${_plc_component} EXCLUDE_FROM_ALL)
  endif()
endforeach()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/libplc-driver1/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME libplc-driver1
  COMPONENT library EXCLUDE_FROM_ALL)

include(CPack)
