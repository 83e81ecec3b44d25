# The generated contract: records, encoders, decoders, checks, the catalogue tables and the embedded
# JSON Schema, all made at build time from defs/*.def by gen/nodeapi_gen.py (nothing generated is
# committed). QUIV_CONTRACT_STRICT refuses a record that is still carried as raw JSON.
option(QUIV_CONTRACT_STRICT "Refuse contract records that are not transcribed yet" ON)

set(nodeapi_gen_dir ${CMAKE_CURRENT_BINARY_DIR}/gen/pkg/nodeapi)
# A new or removed .def changes the outputs (a family per file): the glob reconfigures, and so does
# an edit of the generator, which owns the list.
file(GLOB nodeapi_defs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/defs/*.def)
file(GLOB nodeapi_gen_py CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/gen/*.py)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${nodeapi_gen_py})
execute_process(
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/gen/nodeapi_gen.py
          --defs ${CMAKE_CURRENT_SOURCE_DIR}/defs --list-outputs
  OUTPUT_VARIABLE nodeapi_gen_names
  ERROR_VARIABLE nodeapi_gen_error
  RESULT_VARIABLE nodeapi_gen_result
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT nodeapi_gen_result EQUAL 0 OR nodeapi_gen_names STREQUAL "")
  message(FATAL_ERROR "nodeapi: the generator did not list its outputs: ${nodeapi_gen_error}")
endif()
list(TRANSFORM nodeapi_gen_names PREPEND ${nodeapi_gen_dir}/ OUTPUT_VARIABLE nodeapi_gen_outputs)
set(nodeapi_gen_sources ${nodeapi_gen_outputs})
list(FILTER nodeapi_gen_sources INCLUDE REGEX "\\.cc$")

set(nodeapi_gen_flags)
if(QUIV_CONTRACT_STRICT)
  list(APPEND nodeapi_gen_flags --strict)
endif()
add_custom_command(
  OUTPUT ${nodeapi_gen_outputs}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/gen/nodeapi_gen.py
          --defs ${CMAKE_CURRENT_SOURCE_DIR}/defs --out ${nodeapi_gen_dir}
          --version ${PROJECT_VERSION} ${nodeapi_gen_flags}
  DEPENDS ${nodeapi_defs} ${nodeapi_gen_py}
  COMMENT "Generating the nodeapi contract"
  VERBATIM)
# The generation in a target of its own, which depends on nothing: attached to quiv_nodeapi alone it
# would wait for every library quiv_nodeapi links (base, the frame layer) and the precompiled header.
add_custom_target(quiv_nodeapi_contract DEPENDS ${nodeapi_gen_outputs})

quiv_library(nodeapi
  SOURCES catalogue.cc contract.cc wire.cc validate.cc ${nodeapi_gen_sources}
  DEPS quiv_base PkgConfig::RE2)
target_include_directories(quiv_nodeapi PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/gen)
# The sanitizer builds spend most of their compile time optimising the generated records, straight-line
# code that the tests run a few thousand times: there they compile unoptimised, three times faster, and
# without the shared header (it was made optimised, so it does not fit them). A build that is
# unoptimised throughout needs neither. The generated files never share a unity batch: each family's
# file has its own pattern table under the same names, and the record templates look up the encoders
# declared before them, which another family's file would not have seen.
if(CMAKE_BUILD_TYPE STREQUAL "Debug" AND NOT QUIV_UNOPTIMISED_THROUGHOUT)
  set_source_files_properties(${nodeapi_gen_sources} PROPERTIES
    COMPILE_OPTIONS "-O0" SKIP_PRECOMPILE_HEADERS ON)
endif()
set_source_files_properties(${nodeapi_gen_sources} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
add_dependencies(quiv_nodeapi quiv_nodeapi_contract)
if(TARGET quiv_nodeapi_frames)
  target_link_libraries(quiv_nodeapi PUBLIC quiv_nodeapi_frames)
endif()
# The generation starts the build: every compile that uses the shared precompiled headers waits for
# them, and they wait for the generation, so no unrelated compile queues ahead of it and the contract's
# many sources are ready as soon as the headers are.
foreach(pch IN ITEMS quiv_pch quiv_test_pch)
  if(TARGET ${pch})
    add_dependencies(${pch} quiv_nodeapi_contract)
  endif()
endforeach()

# The face's TypeScript of the contract is committed (the face builds alone); this test fails while it
# is not what the definitions make, and says to run `make face-contract`.
if(QUIV_TESTS)
  add_test(NAME face_contract_fresh
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/gen/nodeapi_gen.py
                   --defs ${CMAKE_CURRENT_SOURCE_DIR}/defs --ts-check ${PROJECT_SOURCE_DIR}/shell/face/src/contract.gen.ts)
endif()

quiv_test(nodeapi SOURCES contract_test.cc DEPS quiv_nodeapi PkgConfig::RE2)
quiv_benchmark(nodeapi SOURCES contract_bench.cc DEPS quiv_nodeapi)
quiv_test(nodeapi_families_a SOURCES contract_a_test.cc DEPS quiv_nodeapi)
quiv_test(nodeapi_families_b SOURCES contract_b_test.cc DEPS quiv_nodeapi)
