# Debian packages, made by CPack's DEB generator from the install component "deb":
#
#   native (amd64) build   tarvex-host_<version>_amd64.deb
#     /usr/bin/tarvex-host, /usr/bin/tarvex-sim
#     /usr/lib/tarvex-host/tarvex_ori.so, libtarvex_runtime.so   found from /usr/bin
#     /usr/include/tarvex/tarvex_ori_host.h                      what a host compiles against
#     /usr/share/man/man1/tarvex-host.1.gz, tarvex-sim.1.gz     from --help (help2man)
#     /usr/share/doc/tarvex-host/examples/                       settings, rule files and
#                                                                templates, devices.json,
#                                                                Prometheus alerting rules
#     /lib/systemd/system/tarvex-host.service, /usr/lib/sysusers.d/tarvex-host.conf
#     /etc/tarvex/devices.json.example                           a conffile
#   ARM build (armhf, armel)  tarvex-ori_<version>_<arch>.deb
#     /usr/lib/tarvex-ori/tarvex_ori.so, /usr/include/tarvex/tarvex_ori_host.h,
#     /usr/share/doc/tarvex-ori/examples/
#
# The component is left out of a plain install and of the controller archive; only
# "cpack -G DEB" packs it (scripts/build-packages.sh). Included before CPack.

find_program(TARVEX_HELP2MAN help2man)
find_program(TARVEX_GZIP gzip)
set(TARVEX_DEB_MAINTAINER "tarvex maintainers <tarvex-maintainers@example.org>" CACHE STRING
    "The Maintainer field of the Debian packages")
set(TARVEX_DEB_HOMEPAGE "https://example.org/tarvex_ori" CACHE STRING
    "The Homepage field and the copyright file's Source")
set(TARVEX_DEB_COPYRIGHT_HOLDER "the tarvex_ori authors" CACHE STRING
    "Who holds the copyright, for the packages' copyright file")
set(TARVEX_DEB_LICENSE "proprietary" CACHE STRING "The packages' licence, a short name")
set(TARVEX_DEB_LICENSE_TEXT "All rights reserved." CACHE STRING "The licence's text")

set(tarvex_deb_component deb)
set(tarvex_deb_dir ${PROJECT_SOURCE_DIR}/cmake/deb)
set(tarvex_deb_stage ${PROJECT_BINARY_DIR}/deb)

if(TARVEX_ARM_ARCH)
    set(TARVEX_DEB_PACKAGE tarvex-ori)
    set(TARVEX_DEB_ARCH ${TARVEX_ARM_ARCH})
else()
    set(TARVEX_DEB_PACKAGE tarvex-host)
    execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE TARVEX_DEB_ARCH
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT TARVEX_DEB_ARCH)
        set(TARVEX_DEB_ARCH amd64)
    endif()
endif()
set(tarvex_deb_doc usr/share/doc/${TARVEX_DEB_PACKAGE})
set(tarvex_deb_lib usr/lib/${TARVEX_DEB_PACKAGE})

# The changelog and copyright every Debian package carries, the date taken from
# SOURCE_DATE_EPOCH when set, so that a rebuild gives the same files.
string(TIMESTAMP TARVEX_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP TARVEX_DEB_YEAR "%Y" UTC)
configure_file(${tarvex_deb_dir}/changelog.in ${tarvex_deb_stage}/changelog @ONLY)
configure_file(${tarvex_deb_dir}/copyright.in ${tarvex_deb_stage}/copyright @ONLY)
set(tarvex_deb_changelog ${tarvex_deb_stage}/changelog.gz)
add_custom_command(OUTPUT ${tarvex_deb_changelog}
    COMMAND ${TARVEX_GZIP} -9 -n -f -k ${tarvex_deb_stage}/changelog
    DEPENDS ${tarvex_deb_stage}/changelog
    COMMENT "Compressing the packages' changelog" VERBATIM)
set(tarvex_deb_outputs ${tarvex_deb_changelog})

install(FILES ${tarvex_deb_stage}/copyright ${tarvex_deb_changelog}
    DESTINATION ${tarvex_deb_doc} COMPONENT ${tarvex_deb_component} EXCLUDE_FROM_ALL)
install(TARGETS tarvex_ori
    LIBRARY DESTINATION ${tarvex_deb_lib} COMPONENT ${tarvex_deb_component} EXCLUDE_FROM_ALL)
# What a host compiles against, shipped with the plug-in.
install(FILES ${PROJECT_SOURCE_DIR}/plugin/tarvex_ori_host.h
    DESTINATION usr/include/tarvex COMPONENT ${tarvex_deb_component} EXCLUDE_FROM_ALL)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ini/
    DESTINATION ${tarvex_deb_doc}/examples/ini COMPONENT ${tarvex_deb_component}
    EXCLUDE_FROM_ALL FILES_MATCHING PATTERN "*.yaml" PATTERN "*.ini")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/settings/
    DESTINATION ${tarvex_deb_doc}/examples/settings COMPONENT ${tarvex_deb_component}
    EXCLUDE_FROM_ALL FILES_MATCHING PATTERN "*.json")

set(tarvex_deb_depends "")
# Not from a sanitizer build: its programs are not what ships, and running them for the
# man pages would stop the build on a report at exit.
if(NOT TARVEX_ARM_ARCH AND TARGET tarvex-host AND TARGET tarvex-sim AND NOT TARVEX_SANITIZE)
    # Found from /usr/bin by the programs' own search and run path.
    set_target_properties(tarvex-host tarvex-sim PROPERTIES
        INSTALL_RPATH "$ORIGIN/../lib/${TARVEX_DEB_PACKAGE}")
    install(TARGETS tarvex-host tarvex-sim
        RUNTIME DESTINATION usr/bin COMPONENT ${tarvex_deb_component} EXCLUDE_FROM_ALL)
    install(TARGETS tarvex_runtime
        LIBRARY DESTINATION ${tarvex_deb_lib} COMPONENT ${tarvex_deb_component} EXCLUDE_FROM_ALL)
    install(FILES ${tarvex_deb_dir}/tarvex-host.service
        DESTINATION lib/systemd/system COMPONENT ${tarvex_deb_component} EXCLUDE_FROM_ALL)
    install(FILES ${tarvex_deb_dir}/tarvex-host.sysusers
        DESTINATION usr/lib/sysusers.d RENAME tarvex-host.conf
        COMPONENT ${tarvex_deb_component} EXCLUDE_FROM_ALL)
    install(FILES ${tarvex_deb_dir}/devices.json
        DESTINATION ${tarvex_deb_doc}/examples COMPONENT ${tarvex_deb_component}
        EXCLUDE_FROM_ALL)
    # The SNMP output's MIB where net-snmp's tools look for MIBs.
    install(FILES ${PROJECT_SOURCE_DIR}/mibs/TARVEX-ORI-MIB.txt
        DESTINATION usr/share/snmp/mibs COMPONENT ${tarvex_deb_component} EXCLUDE_FROM_ALL)
    # A conffile beside the name the unit waits for: the service starts only once the
    # operator has made devices.json of it, and an upgrade never touches that one.
    install(FILES ${tarvex_deb_dir}/devices.json.example
        DESTINATION etc/tarvex COMPONENT ${tarvex_deb_component} EXCLUDE_FROM_ALL)
    # The alerting rules for the host's metrics, with their unit tests.
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/prometheus/
        DESTINATION ${tarvex_deb_doc}/examples/prometheus COMPONENT ${tarvex_deb_component}
        EXCLUDE_FROM_ALL FILES_MATCHING PATTERN "*.yml")

    if(TARVEX_HELP2MAN AND TARVEX_GZIP)
        set(man_dir ${tarvex_deb_stage}/man)
        file(MAKE_DIRECTORY ${man_dir})
        foreach(program tarvex-host tarvex-sim)
            if(program STREQUAL "tarvex-host")
                set(commands "poll,decode,write,rules")
                set(description "bench host for tarvex_ori devices: polls, decodes, writes, checks rule files")
            else()
                set(commands "")
                set(description "simulator of the tarvex_ori power-distribution monitor, a Modbus slave")
            endif()
            set(page ${man_dir}/${program}.1.gz)
            add_custom_command(OUTPUT ${page}
                COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> -DNAME=${program}
                        "-DDESCRIPTION=${description}" -DVERSION=${PROJECT_VERSION}
                        -DHELP2MAN=${TARVEX_HELP2MAN} -DGZIP=${TARVEX_GZIP} -DOUT=${page}
                        "-DCOMMANDS=${commands}"
                        -P ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
                DEPENDS ${program} ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
                COMMENT "Making the man page of ${program} from its --help" VERBATIM)
            list(APPEND tarvex_deb_outputs ${page})
            install(FILES ${page} DESTINATION usr/share/man/man1
                COMPONENT ${tarvex_deb_component} EXCLUDE_FROM_ALL)
        endforeach()
    else()
        message(STATUS "help2man or gzip not found: the Debian package cannot be made here "
                       "(scripts/setup.sh installs them)")
    endif()

    # Rule-file templates as the built host writes them, beside the examples.
    set(template_dir ${tarvex_deb_stage}/templates)
    foreach(profile 1 3)
        foreach(format yaml ini)
            set(t ${template_dir}/profile${profile}.${format})
            add_custom_command(OUTPUT ${t}
                COMMAND ${CMAKE_COMMAND} -E make_directory ${template_dir}
                COMMAND $<TARGET_FILE:tarvex-host> rules --plugin $<TARGET_FILE:tarvex_ori>
                        template --profile ${profile} --format ${format} > ${t}
                DEPENDS tarvex-host tarvex_ori
                COMMENT "Writing the profile ${profile} ${format} rule-file template")
            list(APPEND tarvex_deb_outputs ${t})
            install(FILES ${t} DESTINATION ${tarvex_deb_doc}/examples/templates
                COMPONENT ${tarvex_deb_component} EXCLUDE_FROM_ALL)
        endforeach()
    endforeach()
    set(tarvex_deb_summary "bench host and simulator for tarvex_ori power-distribution monitors")
    set(tarvex_deb_description
        "tarvex-host loads the tarvex_ori.so device-driver plug-in and drives its
devices on Modbus-RTU serial lines or Modbus TCP as a monitoring controller
does: poll rounds with signal documents, an event log and an SQLite history
kept within set bounds, register writes, decoding of saved records and checks
of rule files. It runs as the systemd service tarvex-host. tarvex-sim
simulates the unit as a Modbus slave.")
    set(tarvex_deb_section misc)
elseif(TARVEX_ARM_ARCH)
    set(tarvex_deb_summary "tarvex_ori.so device-driver plug-in for power-distribution monitors")
    set(tarvex_deb_description
        "The plug-in a monitoring controller loads to drive dual-feed
power-distribution monitoring units over Modbus-RTU, with example rule files
and device settings. It resolves the host framework, jsoncpp and yaml-cpp
against the loading host.")
    set(tarvex_deb_section misc)
    # Cross-built: dpkg-shlibdeps knows nothing of the target's libraries. The plug-in
    # names only these as needed.
    set(tarvex_deb_depends "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1 (>= 3.5)")
endif()
add_custom_target(tarvex_deb_files ALL DEPENDS ${tarvex_deb_outputs})

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TARVEX_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TARVEX_DEB_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SECTION ${tarvex_deb_section})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_DEB_PACKAGE_NAME ${TARVEX_DEB_PACKAGE})
set(CPACK_DEBIAN_DEB_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_DEB_DESCRIPTION "${tarvex_deb_description}")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TARVEX_DEB_ARCH})
if(TARVEX_ARM_ARCH)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
    set(CPACK_DEBIAN_DEB_PACKAGE_DEPENDS "${tarvex_deb_depends}")
else()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # libtarvex_runtime.so is the package's own, in a private folder.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
    set(CPACK_DEBIAN_DEB_PACKAGE_CONTROL_EXTRA
        "${tarvex_deb_dir}/conffiles;${tarvex_deb_dir}/postinst;${tarvex_deb_dir}/prerm;${tarvex_deb_dir}/postrm")
    # systemd-sysusers makes the service's user.
    set(CPACK_DEBIAN_DEB_PACKAGE_DEPENDS "systemd")
endif()

# The archive and the package differ in what they hold and where: decided per generator.
configure_file(${tarvex_deb_dir}/CPackPerGenerator.cmake.in
    ${PROJECT_BINARY_DIR}/CPackPerGenerator.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackPerGenerator.cmake)
