# Cross build for the 32-bit ARM controller (arm-linux-gnueabihf: EABI5, hard float)
# with Debian's cross compiler, which links against its own C/C++ runtime under
# /usr/arm-linux-gnueabihf; the other target libraries come from the multiarch :armhf
# packages in /usr/lib/arm-linux-gnueabihf. scripts/setup-arm.sh installs both.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(TARVEX_ARM_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${TARVEX_ARM_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TARVEX_ARM_TRIPLET}-g++)
# Makes find_library and find_package look in the armhf multiarch directories and
# never in the build machine's x86_64 ones.
set(CMAKE_LIBRARY_ARCHITECTURE ${TARVEX_ARM_TRIPLET})

# GCC notes (-Wpsabi) that passing some aggregates changed in GCC 7.1. Every object of
# the controller's image is built by GCC 12, so the note concerns nothing that ships.
set(CMAKE_C_FLAGS_INIT "-Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# ARM test programs run under user-mode emulation on the armhf multiarch userland
# (libc6:armhf, libstdc++6:armhf and the dependencies' :armhf packages), as on a
# Debian armhf controller. "-L /" keeps the dynamic loader and libc.so.6 one glibc
# build: the cross toolchain's loader under /usr/arm-linux-gnueabihf would be paired,
# through the ld.so cache, with the multiarch libc.so.6 of another build, and that
# pairing crashes in pthread_create.
find_program(TARVEX_QEMU_ARM NAMES qemu-arm qemu-arm-static)
if(TARVEX_QEMU_ARM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TARVEX_QEMU_ARM} -L /)
endif()
