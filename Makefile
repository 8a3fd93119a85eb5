# The two everyday commands: `make run` and `make test`. Both install missing
# Debian packages first, then configure and build with CMake and Ninja.
BUILD ?= build
# The test suite built a second time with AddressSanitizer, UndefinedBehavior-
# Sanitizer and LeakSanitizer. Unoptimised: on a small machine that compiles
# in about half the time of an optimised sanitized build, which more than pays
# for the slower run.
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: all deps configure build build-asan run test stress bench fuzz clean screenshots install

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O0 -g1" \
		-DKARDILOG_SANITIZE=ON -DKARDILOG_BENCH=OFF

build-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

run: build
	@bash scripts/run-logbook.sh $(BUILD)

# Every window of the logbook rendered offscreen into $(BUILD)/screenshots/.
screenshots: build
	cmake --build $(BUILD) --target screenshots

# Installs kardilog, kardilog-init, dbftool, the help, a desktop entry and an
# icon under $(PREFIX) (staged under $(DESTDIR) when given).
PREFIX ?= /usr/local
install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

test: build build-asan
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cd $(ASAN_BUILD) && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS)

# Writers killed at random moments, hundreds of rounds (the test suite runs a few dozen).
stress: build
	KARDILOG_KILL_ROUNDS=$(or $(ROUNDS),400) $(BUILD)/tests/kardilog_tests --gtest_filter='KillTest.*'

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target kardilog-bench
	$(BUILD)/bench/kardilog-bench $(BENCH_ARGS)
	@if [ -e $(BUILD)/logbook/build.ninja ] || [ -d $(BUILD)/logbook ]; then \
	  cmake --build $(BUILD) -j $(JOBS) --target kardilog-logbook-bench && \
	  QT_QPA_PLATFORM=offscreen $(BUILD)/logbook/kardilog-logbook-bench; fi

fuzz: deps
	bash fuzz/run.sh $(or $(FUZZ_SECONDS),60)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz
