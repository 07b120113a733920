# Front door: `make demo` and `make test` on a fresh Debian 12 machine, as root.
BUILD      ?= build
BUILD_SAN  ?= build-san
JOBS       ?= 2
CMAKE_GEN  := -G Ninja
# A compiler cache, when the machine has one, speeds rebuilds in other checkouts.
CMAKE_GEN  += $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

.PHONY: all deps build build-san test test-unit test-san demo install clean fuzz bench

all: build

deps:
	./scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j$(JOBS)

$(BUILD_SAN)/build.ninja:
	cmake -S . -B $(BUILD_SAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVX_SANITIZE=ON -DVX_BENCH=OFF \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

build-san: deps $(BUILD_SAN)/build.ninja
	cmake --build $(BUILD_SAN) -j$(JOBS)

test: build build-san
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)
	cd $(BUILD_SAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j$(JOBS)

BUILD_FUZZ ?= build-fuzz
FUZZ_SECONDS ?= 60

# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS.
fuzz: deps
	cmake -S . -B $(BUILD_FUZZ) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVX_FUZZ=ON -DVX_BENCH=OFF \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(BUILD_FUZZ) -j$(JOBS)
	for f in $(BUILD_FUZZ)/fuzz/*_fuzz; do $$f -max_total_time=$(FUZZ_SECONDS) || exit 1; done

# One table of every benchmark, measured in one run on this machine (root: the
# whole-process figures run in the sandbox). Never part of `make test`.
bench: build
	./bench/make_bench.py $(BUILD)

demo: build
	./tests/sandbox/demo.sh $(BUILD)

install: build
	cmake --install $(BUILD) --component tool

clean:
	rm -rf $(BUILD) $(BUILD_SAN)
