# Dependencies come from Debian's packages. The plug-in compiles against their headers
# only (tarvex::headers); the host runtime and tools link the libraries.
#
# Cross builds (cmake/toolchain-arm-linux.cmake) take the target libraries from the
# target architecture's packages, installed as multiarch packages (armhf) or unpacked
# under TARVEX_ARM_SYSROOT (armel); CMAKE_LIBRARY_ARCHITECTURE steers find_library and
# find_package there. Headers are architecture-independent and shared.
find_package(PkgConfig REQUIRED)
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
    # Read the target's .pc files, never the build machine's.
    if(TARVEX_ARM_SYSROOT)
        set(ENV{PKG_CONFIG_LIBDIR}
            "${TARVEX_ARM_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig")
        set(ENV{PKG_CONFIG_SYSROOT_DIR} "${TARVEX_ARM_SYSROOT}")
    else()
        set(ENV{PKG_CONFIG_LIBDIR}
            "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:/usr/share/pkgconfig")
    endif()
    set(ENV{PKG_CONFIG_PATH} "")
endif()
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
find_package(Boost 1.71 REQUIRED)

# yaml-cpp: headers from the build machine's libyaml-cpp-dev, which cannot be
# installed for a second architecture; for a cross build only the target's runtime
# package is installed, so the library has no unversioned libyaml-cpp.so link.
find_path(YAMLCPP_INCLUDE_DIR yaml-cpp/yaml.h REQUIRED)
find_library(YAMLCPP_LIBRARY NAMES yaml-cpp libyaml-cpp.so.0.7 libyaml-cpp.so.0.8 REQUIRED)

add_library(tarvex_headers INTERFACE)
target_include_directories(tarvex_headers SYSTEM INTERFACE
    ${JSONCPP_INCLUDE_DIRS} ${YAMLCPP_INCLUDE_DIR} ${Boost_INCLUDE_DIRS})
add_library(tarvex::headers ALIAS tarvex_headers)

add_library(tarvex_jsoncpp INTERFACE)
target_link_libraries(tarvex_jsoncpp INTERFACE PkgConfig::JSONCPP)
add_library(tarvex::jsoncpp ALIAS tarvex_jsoncpp)

# yaml-cpp's own CMake package comes with libyaml-cpp-dev, so a cross build has none;
# code written against its target name gets the target's library from here.
if(CMAKE_CROSSCOMPILING AND NOT TARGET yaml-cpp)
    add_library(yaml-cpp UNKNOWN IMPORTED)
    set_target_properties(yaml-cpp PROPERTIES IMPORTED_LOCATION ${YAMLCPP_LIBRARY})
endif()

add_library(tarvex_yamlcpp INTERFACE)
target_link_libraries(tarvex_yamlcpp INTERFACE ${YAMLCPP_LIBRARY})
add_library(tarvex::yamlcpp ALIAS tarvex_yamlcpp)
