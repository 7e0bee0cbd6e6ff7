# Thin wrapper over CMake. `make test` and `make demo` install what is missing first.
BUILD    ?= build
JOBS     ?= $(shell nproc)
CMAKE_FLAGS ?=
ifneq ($(WERROR),)
CMAKE_FLAGS += -DQMH_WERROR=ON
endif

PREFIX   ?= /usr/local
DESTDIR  ?=

.PHONY: all deps build test demo sanitize tsan fuzz bench load clean install deb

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

# ThreadSanitizer over the tests that start threads, and the programs they start (found
# through the build folder, so they are the tsan builds too). Reports from those programs
# go to build-tsan/tsan/ as well, since a test may not show a child's stderr; any file
# there fails the run.
TSAN_LABELS  = agent ipc rtc securechan index filesrv transfer fileproto pairing cloud
TSAN_TESTS   = agent_test ipc_test rtc_wire_test rtc_test devtools_test rtc_relay_test securechan_test \
               index_watch_test index_test index_scan_test filesrv_test fileproto_test transfer_e2e_test \
               pairing_e2e_test cloud_test
TSAN_PROGRAMS = qmh-agent qmhctl qmh-cloud qmh-phone qmh-dev
empty :=
space := $(empty) $(empty)
tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DQMH_TSAN=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build build-tsan -j$(JOBS) --target $(TSAN_TESTS) $(TSAN_PROGRAMS)
	rm -rf build-tsan/tsan && mkdir -p build-tsan/tsan
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/cmake/tsan.supp log_path=$(CURDIR)/build-tsan/tsan/report" \
	  ctest --test-dir build-tsan --output-on-failure -j$(JOBS) --timeout 900 \
	    -L '^($(subst $(space),|,$(TSAN_LABELS)))$$'; rc=$$?; \
	  for f in build-tsan/tsan/report*; do [ -e "$$f" ] || continue; echo "== $$f"; cat "$$f"; rc=1; done; exit $$rc

fuzz: deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQMH_FUZZ=ON >/dev/null
	cmake --build build-fuzz -j$(JOBS)
	./scripts/fuzz.sh build-fuzz $(or $(FUZZ_SECONDS),60)

bench: build
	./scripts/bench.sh $(BUILD)

# PHONES phones against FILES shared files for SECONDS seconds; fails on any error.
PHONES  ?= 16
FILES   ?= 100000
SECONDS ?= 60
load: deps
	JOBS=$(JOBS) ./scripts/load.sh $(BUILD) $(PHONES) $(FILES) $(SECONDS)

# Installs the programs and everything around them under PREFIX (DESTDIR for staging).
install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian packages, built the Debian way from a fresh tree (debian/, debhelper), into
# ../ as dpkg-buildpackage does. QMH_PREBUILT=<build folder> packages that build instead
# of compiling again (the packaging test uses it).
deb: deps
	./scripts/deb.sh

clean:
	rm -rf build build-sanitize build-tsan build-fuzz
