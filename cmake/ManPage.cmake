# Makes a man page from a program's --help with help2man, the --help of each of its
# commands (COMMANDS, a list) added as a section, compressed as Debian ships them.
# cmake -DPROGRAM=... -DNAME=... -DDESCRIPTION=... -DVERSION=... -DHELP2MAN=... -DGZIP=...
#       -DOUT=file.1.gz [-DCOMMANDS=a,b] -P ManPage.cmake
foreach(var PROGRAM NAME DESCRIPTION VERSION HELP2MAN GZIP OUT)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "${var} not given")
    endif()
endforeach()

get_filename_component(dir "${OUT}" DIRECTORY)
set(include_file "${dir}/${NAME}.h2m")
set(page "${dir}/${NAME}.1")
file(WRITE "${include_file}" "")
set(include_option "")
string(REPLACE "," ";" COMMANDS "${COMMANDS}")
if(COMMANDS)
    set(include_option "--include=${include_file}")
    file(APPEND "${include_file}" "[COMMANDS]\n")
    foreach(command IN LISTS COMMANDS)
        execute_process(COMMAND "${PROGRAM}" ${command} --help
            OUTPUT_VARIABLE text RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "${PROGRAM} ${command} --help failed: ${rc}")
        endif()
        # Kept as printed: roff's escape and its control characters at a line's start.
        string(REPLACE "\\" "\\e" text "${text}")
        string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
        file(APPEND "${include_file}" ".SS ${command}\n.nf\n${text}.fi\n")
    endforeach()
endif()

execute_process(
    COMMAND "${HELP2MAN}" --no-info --no-discard-stderr "--version-string=${VERSION}"
            "--name=${DESCRIPTION}" ${include_option} "--output=${page}" "${PROGRAM}"
    RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "help2man failed on ${PROGRAM}")
endif()
# Without a name or time in the header: the same page gives the same file.
execute_process(COMMAND "${GZIP}" -9 -n -c "${page}" OUTPUT_FILE "${OUT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${page}")
endif()
