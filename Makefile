# Two commands for a fresh machine: `make demo` and `make test`.
PRESET ?= dev
BUILD_DIR = build/$(PRESET)
JOBS ?= $(shell nproc)

.PHONY: setup build run demo test test-asan release clean interop-deps

setup:
	@bash scripts/setup

$(BUILD_DIR)/build.ninja: | setup
	cmake --preset $(PRESET)

build: setup $(BUILD_DIR)/build.ninja
	cmake --build --preset $(PRESET) -j $(JOBS)

# Starts the server on stdio, as an MCP host would.
run: build
	@$(BUILD_DIR)/tarnwell-api-mcp

# The packages of the interop suite and the demo (the official MCP clients), installed from the
# lock file when node_modules is missing or older than the lock file; otherwise nothing happens.
INTEROP_STAMP = interop/node_modules/.package-lock.json

$(INTEROP_STAMP): interop/package.json interop/package-lock.json | setup
	@echo "npm ci in interop/"
	@cd interop && npm ci --no-audit --no-fund --loglevel=error >/dev/null
	@touch $@

interop-deps: $(INTEROP_STAMP)

# A whole session against the local sandbox platform, driven by the official MCP client.
demo: $(BUILD_DIR)/build.ninja interop-deps
	@cmake --build --preset $(PRESET) -j $(JOBS) --target tarnwell-api-mcp tarnwell-sandbox
	@TARNWELL_SERVER=$(CURDIR)/$(BUILD_DIR)/tarnwell-api-mcp \
	  TARNWELL_SANDBOX=$(CURDIR)/$(BUILD_DIR)/tarnwell-sandbox node interop/demo.mjs

# Builds and runs every test: in-process, end-to-end and the interop suite.
test: build interop-deps
	ctest --preset $(PRESET) -j $(JOBS)

# The same suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	$(MAKE) test PRESET=asan

release:
	$(MAKE) build PRESET=release

clean:
	rm -rf build
