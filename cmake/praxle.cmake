# Shared build settings and the helpers every library uses.

if(NOT CMAKE_CXX_COMPILER_LAUNCHER)
    find_program(CCACHE_PROGRAM ccache)
    if(CCACHE_PROGRAM)
        set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
        set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
    endif()
endif()

set(PRAXLE_WARNINGS -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wold-style-cast -Wshadow)
if(PRAXLE_WERROR)
    list(APPEND PRAXLE_WARNINGS -Werror)
endif()

if(PRAXLE_SANITIZE STREQUAL "address")
    # No vptr check: with -rdynamic, system libraries (JavaScriptCore) bind to our instrumented
    # copies of inline library templates, whose check then fails on their objects.
    add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
elseif(PRAXLE_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(NOT PRAXLE_SANITIZE STREQUAL "none")
    message(FATAL_ERROR "PRAXLE_SANITIZE must be none, address or thread")
endif()

# Backtraces in crash reports need the symbols of the executable.
add_link_options(-rdynamic)

# praxle_library(<name> [DEPS <targets>...])
# A library under libs/<name>: public headers in include/praxle/<name>, sources in src/.
function(praxle_library name)
    cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
    add_library(praxle_${name} STATIC ${sources})
    add_library(praxle::${name} ALIAS praxle_${name})
    target_include_directories(praxle_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                              PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_compile_options(praxle_${name} PRIVATE ${PRAXLE_WARNINGS})
    target_link_libraries(praxle_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# praxle_tests(<name> SOURCES <files>... [LIBS <targets>...] [LABELS <labels>...])
# One GoogleTest executable, with the shared test helpers of tests/support; its cases are
# registered with CTest one by one.
# Tests labelled "tsan" are the only ones built in the ThreadSanitizer build.
function(praxle_tests name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
    if(NOT PRAXLE_TESTS)
        return()
    endif()
    if(PRAXLE_TSAN_ONLY AND NOT "tsan" IN_LIST ARG_LABELS)
        return()
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE ${PRAXLE_WARNINGS})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} praxle::test_support GTest::gmock
                                          GTest::gtest_main)
    set(props TIMEOUT 300)
    if(ARG_LABELS)
        list(APPEND props LABELS "${ARG_LABELS}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()
