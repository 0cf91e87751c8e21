# Dependencies come from Debian's packages. The plug-in compiles against their headers
# only (tarvex::headers); the host runtime and tools link the libraries.
find_package(PkgConfig REQUIRED)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
find_package(Boost 1.71 REQUIRED)

# yaml-cpp: headers from the build machine; the library from the target's sysroot.
find_path(YAMLCPP_INCLUDE_DIR yaml-cpp/yaml.h REQUIRED)
find_library(YAMLCPP_LIBRARY NAMES yaml-cpp REQUIRED)

add_library(tarvex_headers INTERFACE)
target_include_directories(tarvex_headers SYSTEM INTERFACE
    ${JSONCPP_INCLUDE_DIRS} ${YAMLCPP_INCLUDE_DIR} ${Boost_INCLUDE_DIRS})
add_library(tarvex::headers ALIAS tarvex_headers)

add_library(tarvex_jsoncpp INTERFACE)
target_link_libraries(tarvex_jsoncpp INTERFACE PkgConfig::JSONCPP)
add_library(tarvex::jsoncpp ALIAS tarvex_jsoncpp)

add_library(tarvex_yamlcpp INTERFACE)
target_link_libraries(tarvex_yamlcpp INTERFACE ${YAMLCPP_LIBRARY})
add_library(tarvex::yamlcpp ALIAS tarvex_yamlcpp)
