# Front door: `make demo` and `make test` on a fresh Debian 12 machine, as root.
BUILD      ?= build
BUILD_SAN  ?= build-san
BUILD_FUZZ ?= build-fuzz
BUILD_DEB  ?= build-deb
BUILD_TOOL ?= build-tool
JOBS       ?= 2
CMAKE_GEN  := -G Ninja
# A compiler cache, when the machine has one, speeds rebuilds in other checkouts.
CMAKE_GEN  += $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

.PHONY: all deps build build-san test test-unit test-san demo install package clean fuzz check-layers bench

all: build

deps:
	./scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_WERROR=ON

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j$(JOBS)

$(BUILD_SAN)/build.ninja:
	cmake -S . -B $(BUILD_SAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVX_SANITIZE=ON -DVX_BENCH=OFF -DVX_WERROR=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

build-san: deps $(BUILD_SAN)/build.ninja
	cmake --build $(BUILD_SAN) -j$(JOBS)

# The package tests (lintian, install and purge in the sandbox) use the
# packages that `package` leaves in $(BUILD_DEB).
test: build build-san package
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)
	cd $(BUILD_SAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j$(JOBS)

# The include rule between the layers (docs/architecture.md); make test runs it too.
check-layers:
	./scripts/check-layers

FUZZ_SECONDS ?= 60
FUZZ_TARGETS := $(basename $(notdir $(wildcard fuzz/*_fuzz.cpp)))

# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS,
# starting from its seed corpus (new inputs go to $(BUILD_FUZZ)/corpus/).
fuzz: deps
	cmake -S . -B $(BUILD_FUZZ) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVX_FUZZ=ON -DVX_BENCH=OFF \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(BUILD_FUZZ) -j$(JOBS) --target $(FUZZ_TARGETS)
	for t in $(FUZZ_TARGETS); do \
	  c=$${t%_fuzz}; mkdir -p $(BUILD_FUZZ)/corpus/$$c; \
	  $(BUILD_FUZZ)/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -close_fd_mask=3 \
	    $(BUILD_FUZZ)/corpus/$$c fuzz/corpus/$$c || exit 1; \
	done

# One table of every benchmark, measured in one run on this machine (root: the
# whole-process figures run in the sandbox). Never part of `make test`.
bench: build
	./bench/make_bench.py $(BUILD)

demo: build
	./tests/sandbox/demo.sh $(BUILD)

# The tool alone, from a build tree of its own without tests or stand-ins;
# installs no package (the build dependencies are listed in the README).
install:
	cmake -S . -B $(BUILD_TOOL) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVX_TESTS=OFF -DVX_BENCH=OFF -DVX_STANDINS=OFF
	cmake --build $(BUILD_TOOL) -j$(JOBS) --target vxcontrol
	cmake --install $(BUILD_TOOL) --component tool --strip

# Debian packages vxcontrol and vxcontrol-standins, built from a copy of the
# source tree so that everything dpkg-buildpackage writes stays in $(BUILD_DEB).
# The compiler cache, when there is one, makes a rebuild of unchanged sources
# quick; it is named outright, since debhelper points HOME into the build.
DEB_CCACHE = $(if $(shell command -v ccache),CCACHE_DIR=$(shell ccache -k cache_dir) \
  CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache)
package:
	rm -rf $(BUILD_DEB)
	mkdir -p $(BUILD_DEB)/src
	tar -cf - --exclude='./build*' --exclude=./.git --exclude=./.worktrees . | tar -xf - -C $(BUILD_DEB)/src
	cd $(BUILD_DEB)/src && DEB_BUILD_OPTIONS="parallel=$(JOBS) $(DEB_BUILD_OPTIONS)" $(DEB_CCACHE) dpkg-buildpackage -us -uc -b

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_FUZZ) $(BUILD_DEB) $(BUILD_TOOL)
