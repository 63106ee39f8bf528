# Two commands for a fresh machine: `make demo` and `make test`.
PRESET ?= dev
BUILD_DIR = build/$(PRESET)
JOBS ?= $(shell nproc)

.PHONY: setup build run test test-asan release bench-build bench bench-quick clean

setup:
	@bash scripts/setup

$(BUILD_DIR)/build.ninja:
	cmake --preset $(PRESET)

build: setup $(BUILD_DIR)/build.ninja
	cmake --build --preset $(PRESET) -j $(JOBS)

# Starts the server on stdio, as an MCP host would.
run: build
	@$(BUILD_DIR)/tarnwell-api-mcp

# Builds and runs every test: in-process and end-to-end.
test: build
	ctest --preset $(PRESET) -j $(JOBS)

# The same suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	$(MAKE) test PRESET=asan

release:
	$(MAKE) build PRESET=release

# The end-to-end benchmark against its floors (README, Performance). Builds only what it runs.
BENCH_TARGETS = tarnwell-api-mcp tarnwell-sandbox floor_echo floor_http micro_bench

bench-build: setup
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target $(BENCH_TARGETS)

bench: bench-build
	python3 bench/run

# A short pass for CI: figures are printed, not asserted; fails only if the benchmark breaks.
bench-quick: bench-build
	python3 bench/run --quick

clean:
	rm -rf build
