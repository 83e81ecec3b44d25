# The frame layer: JSON-RPC lines of the local API (scanning, reading, writing, line framing) and the
# JSON text primitives other packages reuse.
quiv_library(nodeapi_frames SOURCES frame.cc json_text.cc DEPS quiv_base)
quiv_test(nodeapi_frames SOURCES frame_test.cc DEPS quiv_nodeapi_frames)
quiv_fuzzer(nodeapi_frames SOURCES frame_fuzz.cc DEPS quiv_nodeapi_frames)
quiv_benchmark(nodeapi_frames SOURCES frame_bench.cc DEPS quiv_nodeapi_frames)
