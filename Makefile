BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Lets worktrees and clean clones share compiled objects.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1

.PHONY: install configure build run test bench package sanitize fuzz clean

install:
	@scripts/install.sh

$(BUILD)/build.ninja: CMakeLists.txt | install
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: install $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The program and what it needs (its front end, resources, the desktop library), not the tests,
# and the local services it runs against while the configuration names no service that answers.
# CORVALE_CONFIG=<file> names the services instead, and then nothing else is started.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target corvale corvale-local-services
	$(BUILD)/corvale-local-services --settings config/local-services.json -- $(BUILD)/corvale $(ARGS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# BENCH_BROWSER=0 leaves out the pages in chromium (bench/browser/pages.mjs).
BENCH_BROWSER ?= 1
bench: build
	cmake --build $(BUILD) -j $(JOBS) --target corvale_bench
	$(BUILD)/corvale_bench $(BENCH_ARGS)
	@if [ "$(BENCH_BROWSER)" != 0 ]; then \
	  CORVALE_BUILD_DIR=$(abspath $(BUILD)) CORVALE_SOURCE_DIR=$(CURDIR) node bench/browser/pages.mjs; fi

# The release archive of the bundle; docs/releasing.md says how to sign and publish it.
package: build
	scripts/package.sh $(BUILD)

# The tests again, built with the address and undefined-behaviour sanitizers in a tree of their own.
SANITIZE_BUILD ?= build-sanitize
sanitize: install
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DSANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ASAN_OPTIONS=$${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=0} UBSAN_OPTIONS=$${UBSAN_OPTIONS:-print_stacktrace=1} \
	  ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS)

# The libFuzzer targets of fuzz/, each run for a minute; scripts/fuzz.sh says how to run one longer.
# Not part of `make test`.
fuzz: install
	JOBS=$(JOBS) scripts/fuzz.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
