# Cross build for a 32-bit ARM controller with Debian's cross compiler, which links
# against its own C/C++ runtime under /usr/<triplet>; the other target libraries come
# from Debian's packages of the target architecture. scripts/setup-arm.sh puts them in
# place: for armhf the multiarch packages in /usr/lib/arm-linux-gnueabihf, for armel
# the same packages unpacked into a root folder of their own, TARVEX_ARM_SYSROOT
# (default /opt/tarvex/armel-sysroot), because dpkg cannot install them here.
#
# TARVEX_ARM_TRIPLET (set by the preset) picks the controller's userland:
#   arm-linux-gnueabihf  armhf: ARMv7, EABI5, hard float (VFP registers carry floats)
#   arm-linux-gnueabi    armel: ARMv5TE, EABI5, soft float, as on ARM926-class boards
# The two float ABIs do not mix: a controller's dynamic linker refuses the other one.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

# try_compile projects read this file again without the cache; hand the choice on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARVEX_ARM_TRIPLET TARVEX_ARM_SYSROOT)
if(TARVEX_ARM_TRIPLET STREQUAL "arm-linux-gnueabihf")
    set(TARVEX_ARM_ARCH armhf)
    set(TARVEX_ARM_SYSROOT "")
    set(tarvex_arm_flags "")
    set(tarvex_qemu_cpu "")
elseif(TARVEX_ARM_TRIPLET STREQUAL "arm-linux-gnueabi")
    set(TARVEX_ARM_ARCH armel)
    if(NOT TARVEX_ARM_SYSROOT)
        if(DEFINED ENV{TARVEX_ARMEL_SYSROOT})
            set(TARVEX_ARM_SYSROOT "$ENV{TARVEX_ARMEL_SYSROOT}")
        else()
            set(TARVEX_ARM_SYSROOT /opt/tarvex/armel-sysroot)
        endif()
    endif()
    if(NOT EXISTS "${TARVEX_ARM_SYSROOT}/.packages")
        message(FATAL_ERROR "no armel libraries in ${TARVEX_ARM_SYSROOT}: "
            "run bash scripts/setup-arm.sh armel")
    endif()
    set(CMAKE_FIND_ROOT_PATH "${TARVEX_ARM_SYSROOT}")
    # Debian's armel baseline, spelled out so that a changed compiler default cannot
    # move the plug-in past what an ARM926 executes.
    set(tarvex_arm_flags "-march=armv5te -marm -mfloat-abi=soft")
    # Lets the linker follow the target libraries' own dependencies into the folder.
    set(tarvex_arm_link_flags "-Wl,-rpath-link,${TARVEX_ARM_SYSROOT}/usr/lib/${TARVEX_ARM_TRIPLET}:${TARVEX_ARM_SYSROOT}/lib/${TARVEX_ARM_TRIPLET}")
    set(CMAKE_EXE_LINKER_FLAGS_INIT "${tarvex_arm_link_flags}")
    set(CMAKE_SHARED_LINKER_FLAGS_INIT "${tarvex_arm_link_flags}")
    set(CMAKE_MODULE_LINKER_FLAGS_INIT "${tarvex_arm_link_flags}")
    # ARMv5TE has no 64-bit atomic instructions: GCC calls libatomic for them. Linked
    # where used only, so the plug-in still names no library beyond its runtime.
    set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-Wl,--as-needed -latomic")
    set(tarvex_qemu_cpu -cpu arm926)
else()
    message(FATAL_ERROR "TARVEX_ARM_TRIPLET is '${TARVEX_ARM_TRIPLET}'; "
        "set it to arm-linux-gnueabihf (armhf) or arm-linux-gnueabi (armel)")
endif()

set(CMAKE_C_COMPILER ${TARVEX_ARM_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TARVEX_ARM_TRIPLET}-g++)
# Makes find_library and find_package look in the target's multiarch directories and
# never in the build machine's x86_64 ones.
set(CMAKE_LIBRARY_ARCHITECTURE ${TARVEX_ARM_TRIPLET})

# GCC notes (-Wpsabi) that passing some aggregates changed in GCC 7.1. Every object of
# the controller's image is built by GCC 12, so the note concerns nothing that ships.
set(CMAKE_C_FLAGS_INIT "${tarvex_arm_flags} -Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "${tarvex_arm_flags} -Wno-psabi")

# ARM test programs run under user-mode emulation on the target's userland (libc6,
# libstdc++6 and the dependencies' packages of that architecture), as on a Debian
# controller; armel programs run on an emulated ARM926, so an instruction beyond
# ARMv5TE fails a test. "-L" names the root that holds the target's loader and
# libc.so.6, so that both come from one glibc build: the cross toolchain's loader
# under /usr/<triplet> would be paired, through the ld.so cache, with the multiarch
# libc.so.6 of another build, and that pairing crashes in pthread_create.
find_program(TARVEX_QEMU_ARM NAMES qemu-arm qemu-arm-static NO_CMAKE_FIND_ROOT_PATH)
if(TARVEX_QEMU_ARM)
    if(TARVEX_ARM_SYSROOT)
        set(tarvex_qemu_root "${TARVEX_ARM_SYSROOT}")
    else()
        set(tarvex_qemu_root /)
    endif()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TARVEX_QEMU_ARM} -L ${tarvex_qemu_root} ${tarvex_qemu_cpu})
endif()
