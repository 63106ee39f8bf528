# Two commands for a fresh machine: `make demo` and `make test`.
PRESET ?= dev
BUILD_DIR = build/$(PRESET)
JOBS ?= $(shell nproc)

.PHONY: setup build run test test-asan release clean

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

clean:
	rm -rf build
