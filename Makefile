# Front door: `make run` installs what is missing, builds and starts the desktop program;
# `make test` installs what is missing, builds and runs every test;
# `make bench` builds and runs the benchmarks (never part of `make test`);
# `make package` builds the Debian package.
PRESET ?= dev
BUILD  := build/$(PRESET)
JOBS   ?= $(shell nproc)

.PHONY: all bootstrap configure build run test bench package fuzz clean

all: build

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Starts the desktop program with the default drive bindings (or those of its profile).
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target corvane
	@$(BUILD)/src/pm/corvane $(ARGS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench: bootstrap
	@cmake --preset release >/dev/null
	@cmake --build build/release -j $(JOBS)
	@bench/run build/release

# The Debian package of an optimised build: build/release/corvane_VERSION_ARCH.deb.
package: bootstrap
	@cmake --preset release >/dev/null
	@cmake --build build/release -j $(JOBS)
	@cd build/release && cpack -G DEB

fuzz:
	@scripts/bootstrap fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build build/fuzz -j $(JOBS)

clean:
	rm -rf build
