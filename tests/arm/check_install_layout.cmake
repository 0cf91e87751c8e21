# Installs the controller component as CPack packs it and checks the layout a
# controller's working directory needs: the plug-in at the top, rule files where the
# rule-file search looks ("./ini/<profile>/tarvex_ori.yaml"), and nothing of the
# build machine's host runtime, tools or tests; and that the archive is named for
# the controller's architecture (ARM_ARCH), so that nobody installs the wrong one.
foreach(var BUILD_DIR STAGE SOURCE_DIR READELF ARM_ARCH)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "${var} not given")
    endif()
endforeach()
include("${BUILD_DIR}/CPackConfig.cmake")
if(NOT CPACK_PACKAGE_FILE_NAME MATCHES "^tarvex_ori-[0-9.]+-${ARM_ARCH}$")
    message(FATAL_ERROR "archive name ${CPACK_PACKAGE_FILE_NAME} does not end in -${ARM_ARCH}")
endif()
message(STATUS "archive: ${CPACK_PACKAGE_FILE_NAME}")

file(REMOVE_RECURSE "${STAGE}")
execute_process(
    COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${STAGE}"
            --component controller --strip
    RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install failed")
endif()

foreach(required tarvex_ori.so tarvex_ori_host.h ini/orvane/tarvex_ori.yaml
                 ini/keddin/tarvex_ori.yaml)
    if(NOT EXISTS "${STAGE}/${required}")
        message(FATAL_ERROR "installed tree lacks ${required}")
    endif()
endforeach()

file(GLOB_RECURSE installed RELATIVE "${STAGE}" "${STAGE}/*")
foreach(f IN LISTS installed)
    if(f STREQUAL "tarvex_ori.so" OR f STREQUAL "tarvex_ori_host.h")
        continue()
    endif()
    if(NOT f MATCHES "^(ini/.+\\.(yaml|ini)|examples/settings/[^/]+\\.json)$")
        message(FATAL_ERROR "unexpected installed file: ${f}")
    endif()
    message(STATUS "installed: ${f}")
endforeach()

# The stripped copy must still honour the ARM format and the link contract.
foreach(script "${SOURCE_DIR}/tests/arm/check_arm_elf.cmake"
               "${SOURCE_DIR}/tests/check_link_contract.cmake")
    execute_process(
        COMMAND ${CMAKE_COMMAND} -DPLUGIN=${STAGE}/tarvex_ori.so -DREADELF=${READELF}
                -DARM_ARCH=${ARM_ARCH} -P ${script}
        RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "installed tarvex_ori.so fails ${script}")
    endif()
endforeach()
execute_process(COMMAND ${READELF} -S -W "${STAGE}/tarvex_ori.so" OUTPUT_VARIABLE sections)
if(sections MATCHES "\\.debug_info")
    message(FATAL_ERROR "installed tarvex_ori.so still carries debug sections")
endif()
