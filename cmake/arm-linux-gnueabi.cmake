# Cross build for older panels (ARM9, ARM11): ARMv5TE with the soft-float ABI
# (Debian's armel), with g++-arm-linux-gnueabi. Floating point goes through
# library calls, so the library runs on cores without a VFP unit. Test
# programs run under qemu-arm as an ARM926EJ-S, an ARMv5TE core without VFP;
# qemu finds the target's C library and loader through -L.
set(PLC_CROSS_TRIPLE arm-linux-gnueabi)
set(CMAKE_C_FLAGS_INIT "-march=armv5te -mfloat-abi=soft")
set(CMAKE_CXX_FLAGS_INIT "-march=armv5te -mfloat-abi=soft")
set(PLC_QEMU_CPU arm926)
# ARMv5TE has no 64-bit atomic instructions, so GCC calls libatomic for a
# 64-bit std::atomic. Linked in statically, so a program still needs the C
# library alone; what does not call it takes nothing from it.
set(CMAKE_C_STANDARD_LIBRARIES_INIT "-Wl,--push-state,-Bstatic,-latomic,--pop-state")
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-Wl,--push-state,-Bstatic,-latomic,--pop-state")
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux-cross.cmake)
