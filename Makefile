BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Lets worktrees and clean clones share compiled objects.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1

.PHONY: install configure build run test bench clean

install:
	@scripts/install.sh

$(BUILD)/build.ninja: CMakeLists.txt | install
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: install $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/corvale $(ARGS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench: build
	$(BUILD)/corvale_bench $(BENCH_ARGS)

clean:
	rm -rf $(BUILD)
