# Cross build for the 32-bit ARM controller (arm-linux-gnueabihf: EABI5, hard float)
# with Debian's cross compiler. The C/C++ runtime comes from the cross toolchain
# under /usr/arm-linux-gnueabihf; the other target libraries from the multiarch
# :armhf packages in /usr/lib/arm-linux-gnueabihf. scripts/setup-arm.sh installs both.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(TARVEX_ARM_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${TARVEX_ARM_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TARVEX_ARM_TRIPLET}-g++)
# Makes find_library and find_package look in the armhf multiarch directories and
# never in the build machine's x86_64 ones.
set(CMAKE_LIBRARY_ARCHITECTURE ${TARVEX_ARM_TRIPLET})

# ARM test programs run under user-mode emulation. The prefix supplies the dynamic
# loader and the C/C++ runtime; absolute paths that do not exist under it (the build
# tree, /usr/lib/arm-linux-gnueabihf) fall through to the real file system.
find_program(TARVEX_QEMU_ARM NAMES qemu-arm qemu-arm-static)
if(TARVEX_QEMU_ARM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TARVEX_QEMU_ARM} -L /usr/${TARVEX_ARM_TRIPLET})
endif()
