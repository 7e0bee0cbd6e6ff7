# Thin wrapper over CMake. `make test` and `make demo` install what is missing first.
BUILD    ?= build
JOBS     ?= $(shell nproc)
CMAKE_FLAGS ?=
ifneq ($(WERROR),)
CMAKE_FLAGS += -DQMH_WERROR=ON
endif

PREFIX   ?= /usr/local
DESTDIR  ?=

.PHONY: all deps build test demo sanitize fuzz bench clean install deb

all: build

deps:
	./scripts/deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j$(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) --timeout 300

# The demo keeps the build quiet: a line per stage, the full output only on failure.
demo:
	@./scripts/quietly.sh "Installing what is missing (Debian packages, pinned SQLite sources)" ./scripts/deps.sh
	@./scripts/quietly.sh "Configuring the build in $(BUILD)/" \
	  cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	@./scripts/quietly.sh "Building the programs (a few minutes the first time)" \
	  cmake --build $(BUILD) -j$(JOBS) --target qmh-agent qmhctl qmh-cloud qmh-phone
	@./scripts/demo.sh $(BUILD)

sanitize: deps
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DQMH_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build build-sanitize -j$(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-sanitize --output-on-failure -j$(JOBS) --timeout 600

fuzz: deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQMH_FUZZ=ON >/dev/null
	cmake --build build-fuzz -j$(JOBS)
	./scripts/fuzz.sh build-fuzz $(or $(FUZZ_SECONDS),60)

bench: build
	./scripts/bench.sh $(BUILD)

# Installs the programs and everything around them under PREFIX (DESTDIR for staging).
install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian packages, built the Debian way from a fresh tree (debian/, debhelper), into
# ../ as dpkg-buildpackage does. QMH_PREBUILT=<build folder> packages that build instead
# of compiling again (the packaging test uses it).
deb: deps
	./scripts/deb.sh

clean:
	rm -rf build build-sanitize build-fuzz
