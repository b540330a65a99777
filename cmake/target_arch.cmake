# The target as Debian names it, for the packages and the checks on the
# built library:
#   PLC_MULTIARCH  the multiarch name; a package puts the library into
#                  /usr/lib/<multiarch>
#   PLC_DEB_ARCH   the package architecture
#   PLC_GLIBC_MAX  the newest glibc the library may need there: the needed
#                  check holds the library to it and the library package
#                  depends on libc6 of that version
# The toolchain files set CMAKE_LIBRARY_ARCHITECTURE for the cross builds;
# natively CMake reads it from the compiler.
set(PLC_MULTIARCH "${CMAKE_LIBRARY_ARCHITECTURE}")
if(NOT PLC_MULTIARCH)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-multiarch
    OUTPUT_VARIABLE PLC_MULTIARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

# The ARM EABI port of glibc begins at 2.4, so every symbol an ARM library
# binds carries GLIBC_2.4 or later.
set(_plc_glibc_max "")
if(PLC_MULTIARCH STREQUAL "x86_64-linux-gnu")
  set(PLC_DEB_ARCH amd64)
  set(_plc_glibc_max 2.14)
elseif(PLC_MULTIARCH STREQUAL "arm-linux-gnueabihf")
  set(PLC_DEB_ARCH armhf)
  set(_plc_glibc_max 2.4)
elseif(PLC_MULTIARCH STREQUAL "arm-linux-gnueabi")
  set(PLC_DEB_ARCH armel)
  set(_plc_glibc_max 2.4)
elseif(PLC_MULTIARCH STREQUAL "aarch64-linux-gnu")
  set(PLC_DEB_ARCH arm64)
else()
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" PLC_DEB_ARCH)
endif()
set(PLC_GLIBC_MAX "${_plc_glibc_max}" CACHE STRING
  "Newest glibc version the library may need (empty: no limit)")
