# Cross build for the panel: 32-bit ARM Linux, hard-float ABI (armhf), with
# Debian's g++-arm-linux-gnueabihf. Test programs run under qemu-arm, which
# finds the target's C library and loader through -L.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(PLC_CROSS_TRIPLE arm-linux-gnueabihf)
set(PLC_CROSS_SYSROOT /usr/${PLC_CROSS_TRIPLE})

set(CMAKE_C_COMPILER ${PLC_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PLC_CROSS_TRIPLE}-g++)

# Libraries and headers come from the target's tree only; programs (cmake,
# the code generators) from the build machine.
set(CMAKE_FIND_ROOT_PATH ${PLC_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and gtest_discover_tests start every target program through this.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;${PLC_CROSS_SYSROOT})
