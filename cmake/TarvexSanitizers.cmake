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
