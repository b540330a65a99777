# Cross build for panels on ARMv7 with a hard-float ABI (Debian's armhf), with
# g++-arm-linux-gnueabihf. Test programs run under qemu-arm, which finds the
# target's C library and loader through -L.
set(PLC_CROSS_TRIPLE arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux-cross.cmake)
