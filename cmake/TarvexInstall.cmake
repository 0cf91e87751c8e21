# What goes onto a controller, laid out as the controller's working directory sees it:
#
#   <prefix>/tarvex_ori.so                  the plug-in the host loads
#   <prefix>/tarvex_ori_host.h              what a host compiles against: control codes,
#                                           write outcomes, the record's length
#   <prefix>/ini/orvane/tarvex_ori.yaml     example rules, alarm profile 1
#   <prefix>/ini/keddin/tarvex_ori.yaml     example rules, alarm profile 3
#   <prefix>/examples/settings/*.json       example device settings, for the host's
#                                           device configuration
#
# Rule files are found under "./ini/" relative to the host's working directory, so
# <prefix> is that directory. Only the component "controller" is packed; the host
# runtime, tools and tests stay in the build tree.
set(TARVEX_INSTALL_COMPONENT controller)

install(TARGETS tarvex_ori
    LIBRARY DESTINATION . COMPONENT ${TARVEX_INSTALL_COMPONENT})
install(FILES ${PROJECT_SOURCE_DIR}/plugin/tarvex_ori_host.h
    DESTINATION . COMPONENT ${TARVEX_INSTALL_COMPONENT})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ini/
    DESTINATION ini COMPONENT ${TARVEX_INSTALL_COMPONENT}
    FILES_MATCHING PATTERN "*.yaml" PATTERN "*.ini")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/settings/
    DESTINATION examples/settings COMPONENT ${TARVEX_INSTALL_COMPONENT}
    FILES_MATCHING PATTERN "*.json")

# Named by the controller's Debian architecture: an armhf plug-in does not load on an
# armel userland, nor the other way round.
if(TARVEX_ARM_ARCH)
    set(TARVEX_PACKAGE_ARCH ${TARVEX_ARM_ARCH})
else()
    set(TARVEX_PACKAGE_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()

# The Debian packages beside the archive (cpack -G DEB).
include(Packaging)

set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME tarvex_ori)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "tarvex_ori.so device-driver plug-in with example rule files")
set(CPACK_PACKAGE_FILE_NAME "tarvex_ori-${PROJECT_VERSION}-${TARVEX_PACKAGE_ARCH}")
set(CPACK_COMPONENTS_ALL ${TARVEX_INSTALL_COMPONENT})
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
# Controllers are short of flash: ship the plug-in without debug sections. The build
# tree keeps the unstripped file.
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
