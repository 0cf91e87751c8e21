# TARVEX_SANITIZE builds every target of the tree with the named sanitizers, the value
# going to -fsanitize= as given: "address,undefined" or "thread" (ThreadSanitizer cannot
# be combined with AddressSanitizer). A finding stops the program instead of being
# reported and passed over, so a test that meets one fails.
#
# The plug-in module is instrumented too but carries no runtime of its own under Clang:
# it resolves the sanitizer's symbols against the instrumented executable that loads it.
set(TARVEX_SANITIZE "" CACHE STRING
    "Sanitizers for every target: address,undefined | thread | empty for none")

if(TARVEX_SANITIZE)
    if(TARVEX_SANITIZE MATCHES "thread" AND TARVEX_SANITIZE MATCHES "address")
        message(FATAL_ERROR "TARVEX_SANITIZE: thread and address do not combine")
    endif()
    if(NOT TARVEX_SANITIZE MATCHES "^[a-z,-]+$")
        message(FATAL_ERROR "TARVEX_SANITIZE: '${TARVEX_SANITIZE}' is not a list of sanitizers")
    endif()
    add_compile_options(-fsanitize=${TARVEX_SANITIZE} -fno-omit-frame-pointer
        -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${TARVEX_SANITIZE})
    message(STATUS "Sanitizers: ${TARVEX_SANITIZE}")
endif()

# TARVEX_BUILD_FUZZERS builds the libFuzzer targets of fuzz/ (Clang only). Everything
# they reach is compiled for coverage feedback; pair it with address,undefined.
option(TARVEX_BUILD_FUZZERS "Build the libFuzzer targets (Clang)" OFF)
if(TARVEX_BUILD_FUZZERS)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "TARVEX_BUILD_FUZZERS needs Clang (libFuzzer), not ${CMAKE_CXX_COMPILER_ID}")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()
