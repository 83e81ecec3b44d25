# Helpers every package uses, so that a package's CMakeLists.txt stays a few lines.
#
#   quiv_library(<name> SOURCES a.cc b.cc DEPS quiv_base fmt::fmt ...)
#       a static library target quiv_<name>, include roots daemon/ and shell/ (headers are included
#       as "internal/<pkg>/x.h", "pkg/<pkg>/x.h", "cmd/<program>/x.h"; a package name is therefore
#       used once across both trees).
#   quiv_test(<name> SOURCES x_test.cc DEPS quiv_<name> ... [LABELS slow] [TIMEOUT s] [SHARDS n])
#       a GoogleTest binary <name>_test registered with CTest (as n tests <name>_1 … <name>_n, each
#       running every n-th case, when SHARDS is given).
#   quiv_boost_net(<name>)   the library quiv_<name> includes Boost.Asio/Beast (see below).
#   quiv_program(<name> SOURCES main.cc DEPS ...)  a program in build/bin.
#   quiv_fuzzer(<name> SOURCES f.cc DEPS ...)      a libFuzzer target, only with QUIV_FUZZ.
#   quiv_benchmark(<name> SOURCES b.cc DEPS ...)   a Google Benchmark program, only with QUIV_BENCH.

set(QUIV_INCLUDE_ROOT ${CMAKE_SOURCE_DIR}/daemon ${CMAKE_SOURCE_DIR}/shell)

# The sanitizer build compiles everything unoptimised, its shared precompiled headers too; the files
# that other debug builds compile apart, unoptimised, fit it as they are (the precompiled headers and
# the unity batches included).
set(QUIV_UNOPTIMISED_THROUGHOUT OFF)
if(CMAKE_BUILD_TYPE STREQUAL "Debug" AND CMAKE_CXX_FLAGS_DEBUG MATCHES "-O0")
  set(QUIV_UNOPTIMISED_THROUGHOUT ON)
endif()

# One precompiled header shared by every library and test: the heavy headers most files include. The
# generated contract's records are among them: six files in ten include them, and parsing them was a
# quarter of such a file's compile time.
set(QUIV_PCH_HEADERS
  <string> <string_view> <vector> <map> <memory> <mutex> <functional> <optional> <chrono>
  <nlohmann/json.hpp> <fmt/format.h> <tl/expected.hpp> <pkg/nodeapi/types.h>)
set(QUIV_PCH_INCLUDES ${QUIV_INCLUDE_ROOT} ${CMAKE_BINARY_DIR}/daemon ${CMAKE_BINARY_DIR}/daemon/pkg/nodeapi/gen)
add_library(quiv_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cc)
target_include_directories(quiv_pch PRIVATE ${QUIV_PCH_INCLUDES})
target_link_libraries(quiv_pch PUBLIC fmt::fmt nlohmann_json::nlohmann_json tl::expected)
target_precompile_headers(quiv_pch PUBLIC ${QUIV_PCH_HEADERS})
if(QUIV_TESTS)
  add_library(quiv_test_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cc)
  target_include_directories(quiv_test_pch PRIVATE ${QUIV_PCH_INCLUDES})
  target_link_libraries(quiv_test_pch PUBLIC fmt::fmt nlohmann_json::nlohmann_json tl::expected GTest::gtest GTest::gmock)
  target_precompile_headers(quiv_test_pch PUBLIC ${QUIV_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
endif()

# Boost.Asio (with its TLS layer) and Boost.Beast in separate compilation: their non-template parts
# are compiled once, in quiv_boost_net, instead of in every file that includes them; in the sanitizer
# build that is about a quarter of each network file. Every file that includes them must see the same
# macros, so a package using them calls quiv_boost_net(<name>) instead of naming Boost::boost; the
# network stack stays inside the few packages that do (behind pimpls), so no other file includes them.
set(QUIV_BOOST_NET_DEFS BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
add_library(quiv_boost_net STATIC ${CMAKE_SOURCE_DIR}/cmake/boost_net.cc)
target_link_libraries(quiv_boost_net PUBLIC Boost::boost OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
target_compile_definitions(quiv_boost_net PRIVATE ${QUIV_BOOST_NET_DEFS})

function(quiv_boost_net name)
  target_link_libraries(quiv_${name} PUBLIC quiv_boost_net)
  target_compile_definitions(quiv_${name} PRIVATE ${QUIV_BOOST_NET_DEFS})
endfunction()

function(quiv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEFS" ${ARGN})
  add_library(quiv_${name} STATIC ${ARG_SOURCES})
  target_include_directories(quiv_${name} PUBLIC ${QUIV_INCLUDE_ROOT} ${CMAKE_BINARY_DIR}/daemon)
  target_link_libraries(quiv_${name} PUBLIC ${ARG_DEPS} fmt::fmt nlohmann_json::nlohmann_json tl::expected)
  target_precompile_headers(quiv_${name} REUSE_FROM quiv_pch)
  if(ARG_PUBLIC_DEFS)
    target_compile_definitions(quiv_${name} PUBLIC ${ARG_PUBLIC_DEFS})
  endif()
endfunction()

function(quiv_test name)
  if(NOT QUIV_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;SHARDS;COST" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name}_test ${ARG_SOURCES})
  set_target_properties(${name}_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name}_test PRIVATE ${QUIV_INCLUDE_ROOT} ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/daemon)
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
    fmt::fmt nlohmann_json::nlohmann_json tl::expected Threads::Threads)
  target_precompile_headers(${name}_test REUSE_FROM quiv_test_pch)
  target_compile_definitions(${name}_test PRIVATE
    QUIV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QUIV_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(NOT ARG_SHARDS)
    add_test(NAME ${name} COMMAND ${name}_test --gtest_brief=1)
    set(tests ${name})
  else()
    # A binary whose cases take minutes in all runs as shards side by side, and they start first
    # (the cost CTest schedules by before it has timings of its own), so that on a machine of few
    # cores its cases are not what the whole run waits for at the end.
    set(tests)
    foreach(shard RANGE 1 ${ARG_SHARDS})
      math(EXPR index "${shard} - 1")
      add_test(NAME ${name}_${shard} COMMAND ${name}_test --gtest_brief=1)
      set_tests_properties(${name}_${shard} PROPERTIES COST 1000
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${index}")
      list(APPEND tests ${name}_${shard})
    endforeach()
  endif()
  set_tests_properties(${tests} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    set_tests_properties(${tests} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  # A slow binary says so: CTest starts the costliest first when it has no timings of its own yet
  # (a clean clone), so that the run does not end waiting on one long test.
  if(ARG_COST)
    set_tests_properties(${tests} PROPERTIES COST ${ARG_COST})
  endif()
endfunction()

function(quiv_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;DEFS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${QUIV_INCLUDE_ROOT} ${CMAKE_BINARY_DIR}/daemon)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
  if(ARG_DEFS)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFS})
  endif()
endfunction()

function(quiv_fuzzer name)
  if(NOT QUIV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${name} ${ARG_SOURCES})
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  # The source root too: fuzzers may stand on the shared stand-ins of testing/.
  target_include_directories(fuzz_${name} PRIVATE ${QUIV_INCLUDE_ROOT} ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/daemon)
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
endfunction()

function(quiv_benchmark name)
  if(NOT QUIV_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${ARG_SOURCES})
  set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_include_directories(bench_${name} PRIVATE ${QUIV_INCLUDE_ROOT} ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/daemon)
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()
