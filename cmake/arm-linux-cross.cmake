# What both 32-bit ARM cross builds share; the toolchain file that includes
# this sets PLC_CROSS_TRIPLE (the Debian cross compiler's prefix, which is
# also the target's multiarch name), its ABI flags and PLC_QEMU_CPU.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(PLC_CROSS_SYSROOT /usr/${PLC_CROSS_TRIPLE})

set(CMAKE_C_COMPILER ${PLC_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PLC_CROSS_TRIPLE}-g++)
# GCC notes where 7.1 changed how ARM passes some C++ types; every object
# here comes from this one compiler and the library's entry points are C, so
# the notes only hide real warnings.
string(APPEND CMAKE_CXX_FLAGS_INIT " -Wno-psabi")
# The target's library directory under /usr/lib, as the Debian package
# installs it; CMake cannot detect it from a cross compiler.
set(CMAKE_LIBRARY_ARCHITECTURE ${PLC_CROSS_TRIPLE})

# Libraries and headers come from the target's tree only; programs (cmake,
# the code generators) from the build machine.
set(CMAKE_FIND_ROOT_PATH ${PLC_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and gtest_discover_tests start every target program through this,
# on the oldest core the target supports when the toolchain file names one
# (PLC_QEMU_CPU), so an instruction that core lacks fails the tests.
if(PLC_QEMU_CPU)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-cpu;${PLC_QEMU_CPU};-L;${PLC_CROSS_SYSROOT})
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;${PLC_CROSS_SYSROOT})
endif()
