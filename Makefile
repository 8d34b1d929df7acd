# Set-up and build commands of the gateway. See README.md.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
GEN := -G Ninja
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
# Decided when a recipe runs, after deps has installed ccache: decided when make reads this
# file, the first run on a fresh machine would configure without it and the next one would
# change every compile command and rebuild everything.
LAUNCHER = $$(command -v ccache >/dev/null 2>&1 && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

.PHONY: all deps build test run bench tsan clean

all: build

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=Release $(LAUNCHER)
	cmake --build build/release -j $(JOBS)

test: deps
	./scripts/install-peers
	cmake -S . -B build/test $(GEN) -DCMAKE_BUILD_TYPE=Debug -DZOV_SANITIZE=address,undefined $(LAUNCHER)
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure --test-output-size-failed 4000000 -j $(JOBS) --timeout 600

tsan: deps
	cmake -S . -B build/tsan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DZOV_SANITIZE=thread $(LAUNCHER)
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && ctest --output-on-failure --test-output-size-failed 4000000 -j $(JOBS) --timeout 600

# Builds the daemon and zovsend: the tests and the other programs are not needed to run it.
run: deps
	cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=Release $(LAUNCHER)
	cmake --build build/release -j $(JOBS) --target zovd zovsend zovclient zovstat
	./scripts/run-example build/release

bench: deps
	cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=Release -DZOV_BENCH=ON $(LAUNCHER)
	cmake --build build/release -j $(JOBS)
	for b in build/release/bench/bench_*; do [ -x "$$b" ] && "$$b" || exit 1; done
	build/release/bench/bench_smpp_relay --reports 1

clean:
	rm -rf build
