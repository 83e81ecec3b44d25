# The two commands a fresh Debian 12 machine needs: `make run` and `make test`; `make build && sudo
# make install` installs it, `make package` makes the .deb.
JOBS ?= $(shell nproc)
# Where `make install` puts the programs: /usr/local or /usr (systemd finds user units under those
# two only). It is fixed when the build is configured: the daemon trusts the app at that path.
PREFIX ?= /usr/local
# Most of the black-box tests wait on the daemons and stand-ins they start: two for each core keep the
# cores busy.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) * 2 )))
export CCACHE_DIR ?= $(HOME)/.cache/ccache
# The Quivlets service a build signs in to: a file of `set(QUIV_… "…" CACHE STRING "")` lines read by
# `cmake -C` (README, "Building for a Quivlets service"), so ids and secrets stay out of the command
# line, the history and the repository. Unset: the build has no service and says so.
DEPLOYMENT ?=
deployment_cache = $(if $(DEPLOYMENT),-C $(abspath $(DEPLOYMENT)))
check_deployment = $(if $(DEPLOYMENT),test -f "$(DEPLOYMENT)" || { echo "make: DEPLOYMENT=$(DEPLOYMENT) names no file" >&2; exit 1; })

.PHONY: deps build dev install uninstall package run test bench demo fuzz format face-contract clean

deps:
	@bash scripts/install-deps

# The seven programs alone (build-programs/): the package's settings under the chosen prefix, no tests,
# benchmarks or stand-ins. Configure's one line on standard error names the service it signs in to.
build: deps
	@$(check_deployment)
	@cmake $(deployment_cache) --preset programs -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	@cmake --build --preset programs -j $(JOBS)

# The developers' tree (build/): optimised with debug information, the tests, benchmarks and stand-ins
# beside the programs; what `make demo` and `make bench` run from.
dev: deps
	@$(check_deployment)
	@cmake $(deployment_cache) --preset dev >/dev/null
	@cmake --build --preset dev -j $(JOBS)

# Installs what `make build` made, stripped, under the prefix it was configured with; DESTDIR stages
# the same layout under another root. The folders the install had to make are noted, so that
# `make uninstall` takes away those and no other.
install:
	@test -f build-programs/CMakeCache.txt || { echo "make install: nothing is built; run make build first (PREFIX=$(PREFIX))" >&2; exit 1; }
	@bash scripts/programs-install install build-programs

# Removes what `make install` laid out (under DESTDIR when given) and the folders it made that are
# now empty.
uninstall:
	@bash scripts/programs-install uninstall build-programs

# The Debian package of the release build: build-release/quivlets-node_<version>_<arch>.deb, exactly
# what the install rules lay out under /usr.
package: deps
	@$(check_deployment)
	@cmake $(deployment_cache) --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)
	@cd build-release && cpack -G DEB
	@bash scripts/lint-package build-release

run: build
	exec build-programs/bin/quivlets-rader

test: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan -j $(TEST_JOBS)

bench: dev
	@bash scripts/run-benchmarks

# The app's face for someone without an account: the test cloud with a demo account whose Companion
# answers, the signed-in daemon and the app's test builds on this display ($DISPLAY), every folder
# under one temporary root. Ctrl-C ends them all.
demo: deps
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev -j $(JOBS) --target quivlets-demo
	@build/bin/quivlets-demo

fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@bash scripts/run-fuzzers $(FUZZ_SECONDS)

format:
	@git ls-files '*.cc' '*.h' | xargs clang-format -i

# The face's TypeScript of the contract and of the bridge to the app, committed beside the face; the
# CTests face_contract_fresh and face_bridge_fresh fail while they are not what the definitions make.
face-contract:
	@python3 daemon/pkg/nodeapi/gen/nodeapi_gen.py --defs daemon/pkg/nodeapi/defs --ts shell/face/src/contract.gen.ts
	@python3 daemon/pkg/nodeapi/gen/nodeapi_gen.py --bridge shell/internal/app/bridge.def --bridge-ts shell/face/src/bridge.gen.ts

clean:
	rm -rf build build-asan build-tsan build-fuzz build-release build-programs
