# Warnings that hold for our own code only (not for system headers).
# g++ 12 reports false overlaps inside std::string at -O3 (its bug 105329), so -Wrestrict stays off.
set(TUNELOV_WARNINGS -Wall -Wextra -Wpedantic -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND TUNELOV_WARNINGS -Wno-restrict)
endif()
# Under clang the lock annotations (GUARDED_BY, REQUIRES) are checked and their breaches fail the
# build; g++ ignores them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    list(APPEND TUNELOV_WARNINGS -Wthread-safety)
endif()
# Tests and benchmarks set up clients and rooms from one thread and read their state without the
# locks the product code must take; the annotations must still be well formed there.
set(TUNELOV_DRIVER_WARNINGS ${TUNELOV_WARNINGS})
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    list(APPEND TUNELOV_DRIVER_WARNINGS -Wno-thread-safety-analysis -Wno-thread-safety-precise
        -Wno-thread-safety-reference)
endif()

# Runs a test program in a private network namespace (or reports it skipped where none can be made).
# A Windows test program runs there under Wine, with the build's own Wine prefix (BUILD/wine).
if(WIN32)
    set(TUNELOV_ISOLATED ${CMAKE_SOURCE_DIR}/tests/isolated-wine)
else()
    set(TUNELOV_ISOLATED ${CMAKE_SOURCE_DIR}/tests/isolated)
endif()

# Test programs that need what only Linux has. In the Windows build each is still listed by ctest,
# as skipped with its reason, but neither built nor run.
set(TUNELOV_LINUX_ONLY_server_cli_test "starts the server with fork and stops it with SIGTERM")
set(TUNELOV_LINUX_ONLY_dovu_cli_test "starts the program with fork and waits for it with waitpid")
set(TUNELOV_LINUX_ONLY_dovu_handover_test "forks the host and kills it")
set(TUNELOV_LINUX_ONLY_bot_test "starts the bot program with fork and waits for it with waitpid")
set(TUNELOV_LINUX_ONLY_dovu_hostile_test "reads the open UDP ports from /proc/net/udp")
set(TUNELOV_LINUX_ONLY_dovu_hud_test
    "counts SDL's textures by wrapping SDL's functions (dlsym RTLD_NEXT), which a static SDL cannot")

# tunelov_library(name SOURCES... DEPS...)
function(tunelov_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${TUNELOV_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# tunelov_test(name SOURCES... DEPS... [LABELS...]): a GoogleTest program under tests/.
function(tunelov_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
    if(NOT ARG_LABELS)
        set(ARG_LABELS ${name})
    endif()
    set(linux_only ${TUNELOV_LINUX_ONLY_${name}})
    if(WIN32 AND linux_only)
        # The target stays (its module may still set its properties) but is not built.
        add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
        add_test(NAME ${name} COMMAND sh -c "echo \"SKIPPED: Linux only: $1\"; exit 77" sh
            "${linux_only}")
        set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 LABELS "${ARG_LABELS};linux")
        return()
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${TUNELOV_DRIVER_WARNINGS})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    # Every test runs in a network of its own (tests/isolated), so the suite passes on a computer
    # with a LAN, next to a running game, and beside another run of itself. Windows programs are
    # listed when ctest runs, so that building them needs no Wine.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${TUNELOV_ISOLATED})
    set(mode POST_BUILD)
    if(WIN32)
        set(mode PRE_TEST)
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE ${mode}
        PROPERTIES LABELS "${ARG_LABELS}"
        SKIP_RETURN_CODE 77 ENVIRONMENT "SDL_VIDEODRIVER=dummy;SDL_AUDIODRIVER=dummy")
endfunction()

# tunelov_bench(name SOURCES... DEPS...): a Google Benchmark program under bench/.
function(tunelov_bench name)
    if(NOT TUNELOV_BENCH)
        return()
    endif()
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    find_package(benchmark REQUIRED)
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${TUNELOV_DRIVER_WARNINGS})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()
