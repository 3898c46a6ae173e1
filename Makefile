# Thin wrappers over scripts/setup and the CMake presets.
.PHONY: setup build run test test-asan test-tsan bench fuzz clean

JOBS ?= $(shell nproc)

setup:
	@scripts/setup

build: setup
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

run: build
	build/default/src/cmd/orvex

test: build
	scripts/test default

test-asan: setup
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	scripts/test asan

test-tsan: setup
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	scripts/test tsan

bench: build
	scripts/bench

fuzz: setup
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

clean:
	rm -rf build
