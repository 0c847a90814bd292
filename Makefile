# make run        installs what is missing, builds the server only, runs it on its default Unix socket
# make test       installs what is missing, builds, runs every test
# make asan-test  every test (unit and end-to-end) under AddressSanitizer and UBSan
# make tsan-test  the multi-threaded unit tests under ThreadSanitizer
# make fuzz-ci    the fuzz targets, briefly, as CI runs them
# make check-layers  refuses an include from a lower layer to a higher one, and module circles,
#                    judged with the flags of each build (configured into build-layers/)
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
CTEST = ctest -j$(JOBS) --output-on-failure --test-dir
# Sanitizer trees build only what their tests run. Debug keeps assertions on;
# the tree's own -O1 -g1 replace Debug's -O0 -g.
SANITIZER_CONFIG = -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVELIN_BENCH=OFF
# ThreadSanitizer's shadow memory needs a fixed layout that a kernel with wide
# address randomisation breaks; run without it where the kernel lets us.
NO_ASLR := $(shell setarch $$(uname -m) -R true 2>/dev/null && echo setarch $$(uname -m) -R)

.PHONY: setup configure build test run asan-test tsan-test fuzz-ci check-layers clean

setup:
	@bash scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null

build: configure
	@cmake --build $(BUILD)

test: build
	@$(CTEST) $(BUILD)

# Only the server: a first run waits for no test or benchmark.
run: configure
	@cmake --build $(BUILD) --target corvelin-server
	./$(BUILD)/corvelin-server server

asan-test: setup
	@cmake -S . -B $(ASAN_BUILD) $(SANITIZER_CONFIG) -DCORVELIN_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD)
	@$(CTEST) $(ASAN_BUILD)

tsan-test: setup
	@cmake -S . -B $(TSAN_BUILD) $(SANITIZER_CONFIG) -DCORVELIN_TSAN=ON >/dev/null
	@cmake --build $(TSAN_BUILD)
	@$(NO_ASLR) $(CTEST) $(TSAN_BUILD)

fuzz-ci:
	@if [ ! -f fuzz/run.sh ]; then \
	  echo "fuzz-ci: fuzz/run.sh is missing; this tree has no fuzz targets to run" >&2; exit 1; fi
	@bash fuzz/run.sh ci

check-layers: setup
	@python3 scripts/check_layers.py

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) build-layers
