# The two everyday commands: `make run` and `make test`. Both install missing
# Debian packages first, then configure and build with CMake and Ninja.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test bench fuzz clean screenshots install

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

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

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target kardilog-bench
	$(BUILD)/bench/kardilog-bench $(BENCH_ARGS)
	@if [ -e $(BUILD)/logbook/build.ninja ] || [ -d $(BUILD)/logbook ]; then \
	  cmake --build $(BUILD) -j $(JOBS) --target kardilog-logbook-bench && \
	  QT_QPA_PLATFORM=offscreen $(BUILD)/logbook/kardilog-logbook-bench; fi

fuzz: deps
	bash fuzz/run.sh $(or $(FUZZ_SECONDS),60)

clean:
	rm -rf $(BUILD) build-fuzz
