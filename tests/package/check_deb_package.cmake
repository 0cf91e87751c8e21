# Makes the build's Debian package (cpack -G DEB), shows lintian's verdict in the test's
# output and fails on any error, unpacks the package into a scratch root (dpkg -x) and
# runs what it installed from there: tarvex-host --help and a command that loads the
# installed plug-in, tarvex-sim --help, and systemd-analyze verify on the unit. For the
# ARM plug-in package, the unpacked plug-in is checked as the archive's is.
foreach(var BUILD_DIR CPACK PACKAGE VERSION ARCH SCRATCH SOURCE_DIR)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "${var} not given")
    endif()
endforeach()

function(run what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    set(run_rc "${rc}" PARENT_SCOPE)
    set(run_out "${out}" PARENT_SCOPE)
    set(run_err "${err}" PARENT_SCOPE)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
    endif()
endfunction()

# What a site's configuration relies on: the example under /etc is a conffile, the unit
# waits for the operator's own devices.json (never the example) and keeps the plug-in's
# lines out of the journal; remove keeps the state, purge takes away what the package
# made. The maintainer scripts run with every command they call replaced by one that
# only writes down how it was called.
function(check_configuration_and_scripts)
    set(control ${SCRATCH}/control)
    file(REMOVE_RECURSE ${control})
    run("dpkg-deb -e" dpkg-deb -e ${deb} ${control})
    file(STRINGS ${control}/conffiles conffiles)
    if(NOT conffiles STREQUAL "/etc/tarvex/devices.json.example")
        message(FATAL_ERROR "conffiles lists \"${conffiles}\", not /etc/tarvex/devices.json.example")
    endif()
    file(READ ${root}/etc/tarvex/devices.json.example example)
    string(JSON devices ERROR_VARIABLE json_error LENGTH "${example}" devices)
    if(json_error OR devices LESS 1)
        message(FATAL_ERROR "/etc/tarvex/devices.json.example lists no devices: ${json_error}")
    endif()
    file(READ ${root}/lib/systemd/system/tarvex-host.service unit)
    if(NOT unit MATCHES "\nConditionPathExists=/etc/tarvex/devices.json\n")
        message(FATAL_ERROR "the unit does not wait for /etc/tarvex/devices.json")
    endif()
    if(unit MATCHES "--plugin-log stderr")
        message(FATAL_ERROR "the unit sends the plug-in's lines to the journal")
    endif()

    set(shims ${SCRATCH}/shims)
    file(REMOVE_RECURSE ${shims})
    file(MAKE_DIRECTORY ${shims})
    foreach(command rm rmdir userdel groupdel getent systemctl deb-systemd-invoke)
        file(WRITE ${shims}/${command} "#!/bin/sh\necho \"${command} $*\" >> ${SCRATCH}/calls\n")
        file(CHMOD ${shims}/${command} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    endforeach()
    find_program(SH sh REQUIRED)
    foreach(step "prerm remove" "postrm remove" "postrm purge")
        string(REPLACE " " ";" words "${step}")
        list(GET words 0 script)
        list(GET words 1 action)
        file(REMOVE ${SCRATCH}/calls)
        file(TOUCH ${SCRATCH}/calls)
        run("${step}" ${CMAKE_COMMAND} -E env PATH=${shims} ${SH} ${control}/${script} ${action})
        file(READ ${SCRATCH}/calls calls)
        message(STATUS "${step} calls:\n${calls}")
        set(removes_state OFF)
        if(calls MATCHES "rm -rf /var/lib/tarvex-host\n" AND calls MATCHES "userdel tarvex-host\n"
           AND calls MATCHES "groupdel tarvex-host\n"
           AND calls MATCHES "rmdir --ignore-fail-on-non-empty /etc/tarvex\n")
            set(removes_state ON)
        endif()
        if(action STREQUAL "purge" AND NOT removes_state)
            message(FATAL_ERROR "purge leaves the state, the user or /etc/tarvex:\n${calls}")
        endif()
        if(action STREQUAL "remove" AND calls MATCHES "(rm|rmdir|userdel|groupdel) ")
            message(FATAL_ERROR "${step} removes what remove keeps:\n${calls}")
        endif()
    endforeach()
endfunction()

run("cpack -G DEB" ${CPACK} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${SCRATCH}/out)
set(deb ${SCRATCH}/out/${PACKAGE}_${VERSION}_${ARCH}.deb)
if(NOT EXISTS ${deb})
    message(FATAL_ERROR "cpack made no ${deb}:\n${run_out}")
endif()
message(STATUS "package: ${deb}")

find_program(LINTIAN lintian REQUIRED)
# Every tag, info included, into the log; errors and warnings fail.
execute_process(COMMAND ${LINTIAN} --display-info --fail-on error,warning ${deb}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message(STATUS "lintian ${deb}: exit status ${rc}\n${out}${err}")
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "lintian reports errors or warnings on ${deb}")
endif()

set(root ${SCRATCH}/root)
file(REMOVE_RECURSE ${root})
file(MAKE_DIRECTORY ${root})
run("dpkg -x" dpkg-deb -x ${deb} ${root})

if(PACKAGE STREQUAL "tarvex-host")
    foreach(f usr/bin/tarvex-host usr/bin/tarvex-sim usr/lib/tarvex-host/tarvex_ori.so
              usr/lib/tarvex-host/libtarvex_runtime.so usr/include/tarvex/tarvex_ori_host.h
              usr/share/man/man1/tarvex-host.1.gz
              usr/share/man/man1/tarvex-sim.1.gz lib/systemd/system/tarvex-host.service
              usr/lib/sysusers.d/tarvex-host.conf usr/share/doc/tarvex-host/copyright
              usr/share/doc/tarvex-host/examples/devices.json
              usr/share/doc/tarvex-host/examples/ini/orvane/tarvex_ori.yaml
              usr/share/doc/tarvex-host/examples/templates/profile1.yaml
              usr/share/doc/tarvex-host/examples/settings/profile1.json
              etc/tarvex/devices.json.example
              usr/share/doc/tarvex-host/examples/prometheus/tarvex-alerts.yml
              usr/share/snmp/mibs/TARVEX-ORI-MIB.txt)
        if(NOT EXISTS ${root}/${f})
            message(FATAL_ERROR "the package lacks /${f}")
        endif()
    endforeach()
    check_configuration_and_scripts()
    run("installed tarvex-host --help" ${root}/usr/bin/tarvex-host --help)
    if(NOT run_out MATCHES "^usage: tarvex-host COMMAND")
        message(FATAL_ERROR "installed tarvex-host --help printed:\n${run_out}")
    endif()
    message(STATUS "installed tarvex-host --help:\n${run_out}")
    # The plug-in the installed program finds by itself, beside /usr/bin.
    run("installed tarvex-host rules which" ${root}/usr/bin/tarvex-host rules which
        -C ${SOURCE_DIR}/examples --profile 1)
    message(STATUS "installed tarvex-host rules which:\n${run_out}")
    run("installed tarvex-sim --help" ${root}/usr/bin/tarvex-sim --help)

    # systemd-analyze verify looks up what the unit names inside the root: the system's
    # own units and /bin/kill are put beside the package's, as on a machine.
    find_program(SYSTEMD_ANALYZE systemd-analyze REQUIRED)
    run("copying the system's units" cp -an /usr/lib/systemd/system/. ${root}/lib/systemd/system/)
    find_program(KILL kill REQUIRED)
    file(COPY ${KILL} DESTINATION ${root}/bin)
    execute_process(COMMAND ${SYSTEMD_ANALYZE} verify --man=no --root=${root}
            ${root}/lib/systemd/system/tarvex-host.service
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    message(STATUS "systemd-analyze verify tarvex-host.service: exit status ${rc}\n${out}${err}")
    # Unknown or misspelt settings are only warned about: any word about the unit fails.
    if(NOT rc EQUAL 0 OR "${out}${err}" MATCHES "tarvex-host")
        message(FATAL_ERROR "systemd-analyze verify does not accept tarvex-host.service")
    endif()
    execute_process(COMMAND ${SYSTEMD_ANALYZE} security --offline=yes --root=${root}
            tarvex-host.service
        OUTPUT_VARIABLE out ERROR_VARIABLE err)
    string(REGEX MATCH "Overall exposure level[^\n]*" exposure "${out}${err}")
    message(STATUS "systemd-analyze security: ${exposure}")
else()
    set(plugin ${root}/usr/lib/${PACKAGE}/tarvex_ori.so)
    foreach(f ${plugin} ${root}/usr/include/tarvex/tarvex_ori_host.h
              ${root}/usr/share/doc/${PACKAGE}/copyright
              ${root}/usr/share/doc/${PACKAGE}/examples/ini/orvane/tarvex_ori.yaml)
        if(NOT EXISTS ${f})
            message(FATAL_ERROR "the package lacks ${f}")
        endif()
    endforeach()
    foreach(script ${SOURCE_DIR}/tests/arm/check_arm_elf.cmake
                   ${SOURCE_DIR}/tests/check_link_contract.cmake)
        run("${script} on the packaged plug-in" ${CMAKE_COMMAND} -DPLUGIN=${plugin}
            -DREADELF=${READELF} -DARM_ARCH=${ARCH} -P ${script})
    endforeach()
endif()
