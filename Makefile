# The two everyday commands: `make run` and `make test`. Both install missing
# Debian packages first, then configure and build with CMake and Ninja.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test stress bench fuzz clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@bash scripts/demo.sh $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Writers killed at random moments, hundreds of rounds (the test suite runs a few dozen).
stress: build
	KARDILOG_KILL_ROUNDS=$(or $(ROUNDS),400) $(BUILD)/tests/kardilog_tests --gtest_filter='KillTest.*'

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target kardilog-bench
	$(BUILD)/bench/kardilog-bench $(BENCH_ARGS)

fuzz: deps
	bash fuzz/run.sh $(or $(FUZZ_SECONDS),60)

clean:
	rm -rf $(BUILD) build-fuzz
