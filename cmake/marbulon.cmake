# marbulon_add_test(NAME name COMMAND program-or-target [args...])
#
# Every test is registered through here: it runs under scripts/fresh-user.sh,
# with a HOME and TMPDIR of its own and no XDG_* variables, as it would on a
# new machine, whatever earlier runs left in the caller's. A target name as
# the program stands for the target's file. marbulon_check_tests() refuses a
# test added any other way.
set(MARBULON_FRESH_USER ${CMAKE_SOURCE_DIR}/scripts/fresh-user.sh)
function(marbulon_add_test)
  cmake_parse_arguments(T "" "NAME" "COMMAND" ${ARGN})
  list(POP_FRONT T_COMMAND _prog)
  if(TARGET ${_prog})
    set(_prog $<TARGET_FILE:${_prog}>)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${MARBULON_FRESH_USER} ${_prog} ${T_COMMAND})
  set_property(GLOBAL APPEND PROPERTY MARBULON_FRESH_TESTS ${T_NAME})
endfunction()

# marbulon_check_tests()
#
# Called once the whole tree is read: a test registered with a bare add_test
# would run with the caller's HOME and TMPDIR and could hide a first-run fault.
function(_marbulon_dirs_below dir out)
  set(_d ${dir})
  get_property(_subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_s IN LISTS _subs)
    _marbulon_dirs_below(${_s} _more)
    list(APPEND _d ${_more})
  endforeach()
  set(${out} ${_d} PARENT_SCOPE)
endfunction()

function(marbulon_check_tests)
  if(NOT MARBULON_TESTS)
    return()
  endif()
  get_property(_fresh GLOBAL PROPERTY MARBULON_FRESH_TESTS)
  _marbulon_dirs_below(${CMAKE_SOURCE_DIR} _dirs)
  foreach(_d IN LISTS _dirs)
    get_property(_tests DIRECTORY ${_d} PROPERTY TESTS)
    foreach(_t IN LISTS _tests)
      if(NOT _t IN_LIST _fresh)
        message(FATAL_ERROR "test ${_t} (${_d}) is not registered with marbulon_add_test")
      endif()
    endforeach()
  endforeach()
endfunction()

# marbulon_gtest(NAME name TARGET program [SHARDS n] [TIMEOUT seconds])
#
# The CTest entry of a GoogleTest program, or with SHARDS n entries
# name/1 ... name/n, each running every n-th test of the program (GoogleTest's
# own sharding), so that `ctest -j` spreads a long program over several
# cores. Only the long programs are split: each entry pays the program's
# start-up under the sanitizers.
function(marbulon_gtest)
  cmake_parse_arguments(G "" "NAME;TARGET;SHARDS;TIMEOUT" "" ${ARGN})
  if(NOT G_TIMEOUT)
    set(G_TIMEOUT 900)
  endif()
  if(NOT G_SHARDS OR G_SHARDS LESS 2)
    marbulon_add_test(NAME ${G_NAME} COMMAND ${G_TARGET})
    set_tests_properties(${G_NAME} PROPERTIES TIMEOUT ${G_TIMEOUT})
    return()
  endif()
  math(EXPR _last "${G_SHARDS} - 1")
  foreach(_i RANGE ${_last})
    math(EXPR _n "${_i} + 1")
    marbulon_add_test(NAME ${G_NAME}/${_n} COMMAND ${G_TARGET})
    set_tests_properties(${G_NAME}/${_n} PROPERTIES TIMEOUT ${G_TIMEOUT}
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${G_SHARDS};GTEST_SHARD_INDEX=${_i}")
  endforeach()
endfunction()

# marbulon_package(NAME name [DEPS targets...] [TEST_DEPS targets...] [SOURCES files...] [TEST_SHARDS n])
#
# One static library per package folder from every .cpp that is not a test or
# benchmark, and one test program from the *_test.cpp files beside them.
function(marbulon_package)
  cmake_parse_arguments(P "" "NAME;TEST_SHARDS" "DEPS;TEST_DEPS;SOURCES" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER _srcs EXCLUDE REGEX "_(test|bench)\\.cpp$")
  list(APPEND _srcs ${P_SOURCES})
  set(_lib marbulon_${P_NAME})
  if(_srcs)
    add_library(${_lib} STATIC ${_srcs})
    target_include_directories(${_lib} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${_lib} PUBLIC ${P_DEPS})
  else()
    add_library(${_lib} INTERFACE)
    target_include_directories(${_lib} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${_lib} INTERFACE ${P_DEPS})
  endif()
  if(MARBULON_TESTS)
    file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    if(_tests)
      set(_t ${P_NAME}_test)
      add_executable(${_t} ${_tests})
      target_link_libraries(${_t} PRIVATE ${_lib} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
      target_compile_definitions(${_t} PRIVATE
        MARBULON_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
        MARBULON_WASM_DIR="${CMAKE_BINARY_DIR}/wasm" MARBULON_WASM_BUILT=$<BOOL:${MARBULON_WASM}>)
      marbulon_gtest(NAME ${P_NAME} TARGET ${_t} SHARDS ${P_TEST_SHARDS})
    endif()
  endif()
endfunction()

# marbulon_wasm_module(NAME name SOURCES files... [FLAGS flags...] [LIBC])
#
# Builds ${CMAKE_BINARY_DIR}/wasm/<name>.wasm with clang for wasm32. The
# module is linked without the WASI start files, so it imports nothing unless
# its own code declares imports. LIBC adds the sysroot's libc++ and libc
# archives for containers and string functions.
find_program(MARBULON_CLANGXX NAMES clang++-19)
find_program(MARBULON_CLANG NAMES clang-19)
function(marbulon_wasm_module)
  cmake_parse_arguments(W "LIBC" "NAME" "SOURCES;FLAGS;DEPENDS" ${ARGN})
  if(NOT MARBULON_WASM)
    return()
  endif()
  if(NOT MARBULON_CLANGXX)
    message(FATAL_ERROR "clang++-19 is needed for the WebAssembly modules (scripts/install-deps.sh installs it)")
  endif()
  set(_out ${CMAKE_BINARY_DIR}/wasm/${W_NAME}.wasm)
  set(_abs "")
  foreach(_s IN LISTS W_SOURCES)
    get_filename_component(_a ${_s} ABSOLUTE)
    list(APPEND _abs ${_a})
  endforeach()
  set(_libs "")
  if(W_LIBC)
    set(_libs /usr/lib/wasm32-wasi/libc++.a /usr/lib/wasm32-wasi/libc++abi.a /usr/lib/wasm32-wasi/libc.a
        /usr/lib/llvm-19/lib/clang/19/lib/wasi/libclang_rt.builtins-wasm32.a)
  endif()
  add_custom_command(
    OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/wasm
    COMMAND ${MARBULON_CLANGXX} --target=wasm32-wasi --sysroot=/usr -nostdlib
            -std=c++23 -fno-exceptions -fno-rtti -fno-c++-static-destructors -O2
            -I${CMAKE_SOURCE_DIR} ${W_FLAGS}
            -Wl,--no-entry -Wl,--export-memory -Wl,--strip-debug
            -o ${_out} ${_abs} ${_libs}
    DEPENDS ${_abs} ${W_DEPENDS}
    COMMENT "wasm ${W_NAME}.wasm"
    VERBATIM)
  add_custom_target(wasm_${W_NAME} ALL DEPENDS ${_out})
endfunction()

# marbulon_bench(NAME name SOURCES files... DEPS targets...)
function(marbulon_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${B_NAME} ${B_SOURCES})
  target_link_libraries(bench_${B_NAME} PRIVATE ${B_DEPS} benchmark::benchmark Threads::Threads)
  target_compile_definitions(bench_${B_NAME} PRIVATE MARBULON_WASM_DIR="${CMAKE_BINARY_DIR}/wasm" MARBULON_WASM_BUILT=$<BOOL:${MARBULON_WASM}>
    MARBULON_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endfunction()

# marbulon_fuzz(NAME name SOURCES files... SEEDS dir)
#
# A libFuzzer program built with clang++-19 (fuzzer, address and undefined
# sanitizers) from the listed sources, and a test that runs it for 30 s over
# a fresh corpus started from the seed folder.
function(marbulon_fuzz)
  cmake_parse_arguments(F "" "NAME;SEEDS" "SOURCES" ${ARGN})
  if(NOT MARBULON_TESTS OR NOT MARBULON_CLANGXX
     OR NOT EXISTS /usr/lib/llvm-19/lib/clang/19/lib/linux/libclang_rt.fuzzer-x86_64.a)
    return()
  endif()
  set(_abs "")
  foreach(_s IN LISTS F_SOURCES)
    get_filename_component(_a ${_s} ABSOLUTE)
    list(APPEND _abs ${_a})
  endforeach()
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}_fuzz)
  add_custom_command(
    OUTPUT ${_out}
    COMMAND ${MARBULON_CLANGXX} -std=c++23 -g -O1 -fsanitize=fuzzer,address,undefined -Wno-deprecated-declarations
            -I${CMAKE_SOURCE_DIR} -o ${_out} ${_abs} -lfmt
    DEPENDS ${_abs}
    COMMENT "fuzz ${F_NAME}"
    VERBATIM)
  add_custom_target(fuzz_${F_NAME} ALL DEPENDS ${_out})
  get_filename_component(_seeds ${F_SEEDS} ABSOLUTE)
  set(_corpus ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}_corpus)
  marbulon_add_test(NAME fuzz_${F_NAME}
    COMMAND sh -c "rm -rf '${_corpus}' && mkdir -p '${_corpus}' && '${_out}' -max_total_time=30 -rss_limit_mb=2048 -artifact_prefix='${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}-' '${_corpus}' '${_seeds}'")
  set_tests_properties(fuzz_${F_NAME} PROPERTIES TIMEOUT 300)
endfunction()

# marbulon_test_programs()
#
# Called once the whole tree is read, so it reaches every GoogleTest program
# wherever it was declared. They all share one precompiled header of
# GoogleTest, gMock and the standard headers the tests use most.
function(_marbulon_targets_below dir out)
  get_property(_t DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_s IN LISTS _subs)
    _marbulon_targets_below(${_s} _more)
    list(APPEND _t ${_more})
  endforeach()
  set(${out} ${_t} PARENT_SCOPE)
endfunction()

function(marbulon_test_programs)
  if(NOT MARBULON_TESTS)
    return()
  endif()
  add_library(marbulon_testpch OBJECT ${CMAKE_SOURCE_DIR}/cmake/testpch.cpp)
  target_link_libraries(marbulon_testpch PRIVATE GTest::gmock GTest::gtest fmt::fmt Threads::Threads)
  set(_pch_headers
    <gtest/gtest.h> <gmock/gmock.h> <fmt/format.h>
    <algorithm> <array> <atomic> <chrono> <cmath> <cstdint> <cstring> <filesystem> <fstream> <functional>
    <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <unordered_map>
    <utility> <variant> <vector>)
  target_precompile_headers(marbulon_testpch PRIVATE ${_pch_headers})
  _marbulon_targets_below(${CMAKE_SOURCE_DIR} _all)
  foreach(_t IN LISTS _all)
    get_target_property(_type ${_t} TYPE)
    get_target_property(_libs ${_t} LINK_LIBRARIES)
    if(NOT _type STREQUAL "EXECUTABLE" OR NOT _libs)
      continue()
    endif()
    if(NOT "GTest::gtest_main" IN_LIST _libs AND NOT "GTest::gtest" IN_LIST _libs)
      continue()
    endif()
    # A program built with other flags that the header depends on (such as
    # -pthread's _REENTRANT) cannot use the shared one and builds its own.
    get_target_property(_own ${_t} MARBULON_OWN_PCH)
    if(_own)
      target_precompile_headers(${_t} PRIVATE ${_pch_headers})
    else()
      target_precompile_headers(${_t} REUSE_FROM marbulon_testpch)
    endif()
    # The header includes fmt, whose FMT_SHARED must be the same everywhere.
    target_link_libraries(${_t} PRIVATE fmt::fmt)
  endforeach()
endfunction()

# marbulon_unity_libraries()
#
# Called once the whole tree is read. With MARBULON_UNITY every static
# library compiles as unity sources of MARBULON_UNITY_BATCH files each: the
# headers a package's files share are read and their templates instantiated
# once per batch instead of once per file. A file that must stay on its own
# (its own compile options, or a size that would make one batch the longest
# job of the build) sets SKIP_UNITY_BUILD_INCLUSION.
function(marbulon_unity_libraries)
  if(NOT MARBULON_UNITY)
    return()
  endif()
  _marbulon_targets_below(${CMAKE_SOURCE_DIR} _all)
  foreach(_t IN LISTS _all)
    get_target_property(_type ${_t} TYPE)
    if(_type STREQUAL "STATIC_LIBRARY")
      set_target_properties(${_t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${MARBULON_UNITY_BATCH})
    endif()
  endforeach()
endfunction()
