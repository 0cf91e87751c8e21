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

run("cpack -G DEB" ${CPACK} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${SCRATCH}/out)
set(deb ${SCRATCH}/out/${PACKAGE}_${VERSION}_${ARCH}.deb)
if(NOT EXISTS ${deb})
    message(FATAL_ERROR "cpack made no ${deb}:\n${run_out}")
endif()
message(STATUS "package: ${deb}")

find_program(LINTIAN lintian REQUIRED)
# Every tag, info included, into the log; only errors fail.
execute_process(COMMAND ${LINTIAN} --display-info --fail-on error ${deb}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message(STATUS "lintian ${deb}: exit status ${rc}\n${out}${err}")
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "lintian reports errors on ${deb}")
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
              usr/share/doc/tarvex-host/examples/prometheus/tarvex-alerts.yml)
        if(NOT EXISTS ${root}/${f})
            message(FATAL_ERROR "the package lacks /${f}")
        endif()
    endforeach()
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
