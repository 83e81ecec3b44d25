# The generated contract: records, encoders, decoders, checks, the catalogue tables and the embedded
# JSON Schema, all made at build time from defs/*.def by gen/nodeapi_gen.py (nothing generated is
# committed). QUIV_CONTRACT_STRICT refuses a record that is still carried as raw JSON.
option(QUIV_CONTRACT_STRICT "Refuse contract records that are not transcribed yet" ON)

set(nodeapi_gen_dir ${CMAKE_CURRENT_BINARY_DIR}/gen/pkg/nodeapi)
file(GLOB nodeapi_defs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/defs/*.def)
file(GLOB nodeapi_gen_py CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/gen/*.py)
set(nodeapi_gen_outputs
  ${nodeapi_gen_dir}/types.h ${nodeapi_gen_dir}/methods.h ${nodeapi_gen_dir}/records_internal.h ${nodeapi_gen_dir}/texts.cc
  ${nodeapi_gen_dir}/catalogue_tables.cc ${nodeapi_gen_dir}/schema_text.cc ${nodeapi_gen_dir}/schema.json
  ${nodeapi_gen_dir}/records_0.cc ${nodeapi_gen_dir}/records_1.cc ${nodeapi_gen_dir}/records_2.cc
  ${nodeapi_gen_dir}/records_3.cc)
set(nodeapi_gen_flags)
if(QUIV_CONTRACT_STRICT)
  list(APPEND nodeapi_gen_flags --strict)
endif()
add_custom_command(
  OUTPUT ${nodeapi_gen_outputs}
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/gen/nodeapi_gen.py
          --defs ${CMAKE_CURRENT_SOURCE_DIR}/defs --out ${nodeapi_gen_dir}
          --version ${PROJECT_VERSION} ${nodeapi_gen_flags}
  DEPENDS ${nodeapi_defs} ${nodeapi_gen_py}
  COMMENT "Generating the nodeapi contract"
  VERBATIM)

quiv_library(nodeapi
  SOURCES catalogue.cc contract.cc wire.cc validate.cc
          ${nodeapi_gen_dir}/texts.cc ${nodeapi_gen_dir}/catalogue_tables.cc ${nodeapi_gen_dir}/schema_text.cc
          ${nodeapi_gen_dir}/records_0.cc ${nodeapi_gen_dir}/records_1.cc ${nodeapi_gen_dir}/records_2.cc
          ${nodeapi_gen_dir}/records_3.cc
  DEPS quiv_base PkgConfig::RE2)
target_include_directories(quiv_nodeapi PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/gen)
if(TARGET quiv_nodeapi_frames)
  target_link_libraries(quiv_nodeapi PUBLIC quiv_nodeapi_frames)
endif()

quiv_test(nodeapi SOURCES contract_test.cc DEPS quiv_nodeapi PkgConfig::RE2)
quiv_benchmark(nodeapi SOURCES contract_bench.cc DEPS quiv_nodeapi)
quiv_test(nodeapi_families_a SOURCES contract_a_test.cc DEPS quiv_nodeapi)
quiv_test(nodeapi_families_b SOURCES contract_b_test.cc DEPS quiv_nodeapi)
