# Two commands for a fresh machine: `make demo` and `make test`.
PRESET ?= dev
BUILD_DIR = build/$(PRESET)
JOBS ?= $(shell nproc)

.PHONY: setup build run demo demo-hosted test test-asan test-tsan test-scalar check-portable release fuzz bench-build bench bench-quick bench-hosted clean interop-deps cross-setup cross windows arm64 dist dist-check dist-reproducible icon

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

# The same session through a hosted deployment on loopback: the sandbox, Redis, two instances of
# the server in hosted mode and nginx in front (deploy/), driven over Streamable HTTP by the
# official MCP client. Ctrl-C ends all of it.
demo-hosted: $(BUILD_DIR)/build.ninja interop-deps
	@cmake --build --preset $(PRESET) -j $(JOBS) --target tarnwell-api-mcp tarnwell-sandbox
	@TARNWELL_SERVER=$(CURDIR)/$(BUILD_DIR)/tarnwell-api-mcp \
	  TARNWELL_SANDBOX=$(CURDIR)/$(BUILD_DIR)/tarnwell-sandbox node interop/demo-hosted.mjs

# Builds and runs every test: in-process, end-to-end and the interop suite.
test: build interop-deps
	ctest --preset $(PRESET) -j $(JOBS)

# The same suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	$(MAKE) test PRESET=asan

# The in-process and end-to-end tests under ThreadSanitizer (the test preset leaves the interop
# suite out, so node is not needed). A report in a test or in a server it starts fails that test;
# tests/tsan.supp holds the suppressions for libraries that are not ours.
test-tsan:
	$(MAKE) build PRESET=tsan
	ctest --preset tsan -j $(JOBS)

# The same suite built with the portable code paths alone, as processors without SSE2 run it.
test-scalar:
	$(MAKE) test PRESET=scalar

# Operating-system headers belong to src/platform alone: anything else is portable C++.
OS_HEADERS = '\#include <(unistd|fcntl|poll|signal|dlfcn|malloc|windows|winsock2|ws2tcpip|io|pwd|netdb|arpa/[a-z]+|netinet/[a-z]+|sys/[a-z_]+)\.h>'
check-portable:
	@if git grep -nE $(OS_HEADERS) -- src ':!src/platform/'; then \
	  echo "check-portable: operating-system headers outside src/platform (move the call behind the platform layer)" >&2; exit 1; \
	else echo "check-portable: only src/platform includes operating-system headers"; fi

release:
	$(MAKE) build PRESET=release

# Builds the libFuzzer targets (preset fuzz, clang-19) and runs each for FUZZ_SECONDS, starting from
# the checked-in seeds in fuzz/corpus/<target>. New inputs go to build/fuzz/corpus/<target>, and a
# crash, hang or leak to build/fuzz/artifacts/<target>/; the first failing target stops the run.
FUZZ_SECONDS ?= 60
FUZZ_BUILD = build/fuzz
FUZZ_TARGETS = fuzz_mcp_line fuzz_platform_reply fuzz_content_decoding fuzz_token_file
# The longest input per target: one protocol line, a reply body, a coded body, a cache file.
FUZZ_MAX_LEN_fuzz_mcp_line = 1048576
FUZZ_MAX_LEN_fuzz_platform_reply = 262144
FUZZ_MAX_LEN_fuzz_content_decoding = 65536
FUZZ_MAX_LEN_fuzz_token_file = 65536

# One target's run; $(1) is its name.
define fuzz_run
@mkdir -p $(FUZZ_BUILD)/corpus/$(1) $(FUZZ_BUILD)/artifacts/$(1)
$(FUZZ_BUILD)/fuzz/$(1) -max_total_time=$(FUZZ_SECONDS) -max_len=$(FUZZ_MAX_LEN_$(1)) \
  -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -dict=fuzz/$(1).dict \
  -artifact_prefix=$(FUZZ_BUILD)/artifacts/$(1)/ $(FUZZ_BUILD)/corpus/$(1) fuzz/corpus/$(1)

endef

fuzz: setup
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS) --target $(FUZZ_TARGETS)
	$(foreach target,$(FUZZ_TARGETS),$(call fuzz_run,$(target)))

# The end-to-end benchmark against its floors (README, Performance). Builds only what it runs.
BENCH_TARGETS = tarnwell-api-mcp tarnwell-sandbox floor_echo floor_http call_driver micro_bench

bench-build: setup
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target $(BENCH_TARGETS)

bench: bench-build
	python3 bench/run

# A short pass for CI: figures are printed, not asserted; fails only if the benchmark breaks.
bench-quick: bench-build
	python3 bench/run --quick

# The hosted mode's figures against the official SDK's Streamable HTTP server (bench/hosted.mjs;
# BENCH_HOSTED_ARGS=--quick for a short pass). Every open event stream holds a file descriptor in
# the driver and in the server, so the soft limit is raised to the hard one first.
BENCH_HOSTED_ARGS ?=
bench-hosted: setup interop-deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target tarnwell-api-mcp tarnwell-sandbox
	ulimit -n $$(ulimit -H -n) && TARNWELL_SERVER=$(CURDIR)/build/release/tarnwell-api-mcp \
	  TARNWELL_SANDBOX=$(CURDIR)/build/release/tarnwell-sandbox node bench/hosted.mjs $(BENCH_HOSTED_ARGS)

# Cross builds: `make cross TARGET=windows-x64` (or windows-x86, linux-arm64) builds the server for
# that system and runs the end-to-end and interop tests against it, under Wine or qemu, driven by
# the native build's tests. `make windows` does both Windows targets, `make arm64` the other.
# The Windows libraries are built once per target from Debian's source packages
# (build/deps/TARGET); a second build finds them done.
TARGET ?= windows-x64
MINGW_ARCH_windows-x64 = x86_64
MINGW_ARCH_windows-x86 = i686

cross-setup:
	@bash scripts/setup cross

# The Windows libraries: the superbuild does nothing when they are built already.
cross: cross-setup interop-deps
	$(if $(MINGW_ARCH_$(TARGET)),cmake -S cmake/deps -B build/deps/$(TARGET) -G Ninja -DDEPS_TARGET=$(TARGET) >/dev/null)
	$(if $(MINGW_ARCH_$(TARGET)),cmake --build build/deps/$(TARGET) -j $(JOBS))
	cmake --preset $(TARGET)
	cmake --build --preset $(TARGET) -j $(JOBS)
	$(MAKE) build PRESET=dev
	bash scripts/test-target $(TARGET)

windows:
	$(MAKE) cross TARGET=windows-x64
	$(MAKE) cross TARGET=windows-x86

arm64:
	$(MAKE) cross TARGET=linux-arm64

# The release files in dist/: for linux-x64, linux-arm64, windows-x64 and windows-x86 an archive
# (the executable, a README for its system, the licenses of what it links in) and an MCP Bundle,
# and SHA256SUMS. The Linux executables need the C library alone, the Windows ones Windows' own
# DLLs; their libraries are built from Debian's source packages once per target (build/deps).
# `make dist-check` then tries every file as a user would, against the sandbox.
DIST_TARGETS = linux-x64 linux-arm64 windows-x64 windows-x86
DIST_PRESET_linux-x64 = dist-linux-x64
DIST_PRESET_linux-arm64 = dist-linux-arm64
DIST_PRESET_windows-x64 = windows-x64
DIST_PRESET_windows-x86 = windows-x86

# The official bundle tool, installed from packaging/'s lock file as the interop packages are.
PACKAGING_STAMP = packaging/node_modules/.package-lock.json

$(PACKAGING_STAMP): packaging/package.json packaging/package-lock.json | setup
	@echo "npm ci in packaging/"
	@cd packaging && npm ci --no-audit --no-fund --loglevel=error >/dev/null
	@touch $@

# One target's libraries and server; $(1) is the target.
define dist_build
cmake -S cmake/deps -B build/deps/$(1) -G Ninja -DDEPS_TARGET=$(1) >/dev/null
cmake --build build/deps/$(1) -j $(JOBS)
cmake --preset $(DIST_PRESET_$(1)) >/dev/null
cmake --build --preset $(DIST_PRESET_$(1)) -j $(JOBS) --target tarnwell-api-mcp

endef

# The native server names the tools for the bundles' manifests.
dist: cross-setup $(PACKAGING_STAMP) $(BUILD_DIR)/build.ninja
	cmake --build --preset $(PRESET) -j $(JOBS) --target tarnwell-api-mcp tarnwell-sandbox
	$(foreach target,$(DIST_TARGETS),$(call dist_build,$(target)))
	python3 scripts/dist $(DIST_TARGETS)

# The release check also holds dist/server.json to the MCP Registry's schema, vendored in
# packaging/registry/. Then the end-to-end tests and the interop suite drive the release's Linux
# x86-64 executable, as they drive the development build.
dist-check: interop-deps $(PACKAGING_STAMP) $(BUILD_DIR)/build.ninja
	node --test --test-reporter=spec packaging/dist.test.mjs
	cmake --build --preset $(PRESET) -j $(JOBS) --target e2e_tests tarnwell-sandbox
	TARNWELL_TARGET_SERVER=$(CURDIR)/build/dist-linux-x64/tarnwell-api-mcp TARNWELL_TARGET_SYSTEM=linux \
	  ctest --test-dir $(BUILD_DIR) -L e2e -j $(JOBS) --output-on-failure

# The bundles' and the registry entry's icon: packaging/icon.png drawn anew from
# packaging/icon.svg after a change to the drawing. The PNG is committed, so that a release
# needs no drawing tool and is the same bytes wherever it is built.
icon:
	@bash scripts/setup icon
	rsvg-convert --width 512 --height 512 packaging/icon.svg --output packaging/icon.png

# A clone of the commit built in another folder gives the same release files as dist/
# (scripts/check-reproducible). REPRODUCE_TARGETS picks the targets rebuilt there (default: all
# four); CI rebuilds one Linux and one Windows target, which use every step the others use.
REPRODUCE_TARGETS ?=
dist-reproducible:
	JOBS=$(JOBS) bash scripts/check-reproducible $(REPRODUCE_TARGETS)

clean:
	rm -rf build dist
