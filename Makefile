# The two commands a fresh Debian 12 machine needs: `make run` and `make test`.
JOBS ?= $(shell nproc)
# Most of the black-box tests wait on the daemons and stand-ins they start: two for each core keep the
# cores busy.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) * 2 )))
export CCACHE_DIR ?= $(HOME)/.cache/ccache

.PHONY: deps build run test bench demo fuzz format face-contract clean

deps:
	@bash scripts/install-deps

build: deps
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev -j $(JOBS)

run: build
	exec build/bin/quivlets-rader

test: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan -j $(TEST_JOBS)

bench: build
	@bash scripts/run-benchmarks

# The app's test build on this display against the test cloud, with a demo account whose Companion
# answers: the way to look at the app without an account. Ctrl-C ends it.
demo: build
	exec build/bin/quivlets-demo

fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@bash scripts/run-fuzzers $(FUZZ_SECONDS)

format:
	@git ls-files '*.cc' '*.h' | xargs clang-format -i

# The face's TypeScript of the contract, committed beside the face; the CTest face_contract_fresh fails
# while it is not what the definitions make.
face-contract:
	@python3 daemon/pkg/nodeapi/gen/nodeapi_gen.py --defs daemon/pkg/nodeapi/defs --ts shell/face/src/contract.gen.ts

clean:
	rm -rf build build-asan build-tsan build-fuzz
