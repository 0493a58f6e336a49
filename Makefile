# The two commands of the README: `make test` and `make run`.
JOBS  ?= $(shell nproc)
BUILD ?= build
# Tests at a time (a good part of a test's time is spent waiting on the
# timers of the daemons it drives, so more than the cores can be faster on a
# quiet machine, at the cost of more load on a crowded one).
TEST_JOBS ?= $(JOBS)

.PHONY: all deps configure build test test-stress test-asan test-tsan test-mips fuzz run clean

# The cross build for the box (32-bit little-endian MIPS): its own folder, the
# library root that install-deps --mipsel unpacks, the suite under qemu-mipsel.
MIPS_ROOT ?= /opt/tq58-mipsel

all: build

deps:
	@scripts/install-deps

# The test build compiles the benchmarks too (they are not run): a benchmark
# that no longer builds shows up in `make test`, not months later. A folder
# configured before that is switched on here.
CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTQ58_BENCH=ON >/dev/null

# A folder is configured once its build.ninja is written, the last step of
# a configure: one interrupted before (Ctrl-C during a first `make run`)
# is configured again, and when that fails on what the interrupted one
# left, once more from scratch.
CONFIGURE_WHOLE = test -f $(BUILD)/build.ninja || $(CONFIGURE) || \
	{ rm -rf $(BUILD)/CMakeCache.txt $(BUILD)/CMakeFiles && $(CONFIGURE); }

$(BUILD)/build.ninja: | deps
	@$(CONFIGURE_WHOLE)

configure: $(BUILD)/build.ninja
	@grep -q '^TQ58_BENCH:BOOL=ON' $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -DTQ58_BENCH=ON >/dev/null

build: deps configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest -j $(TEST_JOBS) --output-on-failure --test-output-size-failed 4194304

# The suite N times beside a CPU hog, then each test's failures out of N:
#   make test-stress N=5 HOG=16 JOBS=8
#   make test-stress N=3 HOG=4 JOBS=2 CPUS=0,1 R='library_pages|phone_plays'
# (HOG: busy processes, 0 for none; CPUS: the processors for the suite and
# the hog, by taskset; R: a ctest -R filter). See tests/stress.
N    ?= 5
HOG  ?= 16
CPUS ?=
R    ?=
test-stress: build
	@tests/stress --build $(BUILD) --runs $(N) --hog $(HOG) --jobs $(TEST_JOBS) \
	  $(if $(CPUS),--cpus $(CPUS)) $(if $(R),--filter '$(R)')

test-asan: deps
	@cmake -S . -B $(BUILD)-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTQ58_SANITIZE=ON >/dev/null
	@cmake --build $(BUILD)-asan -j $(JOBS)
	@cd $(BUILD)-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest -j $(JOBS) --output-on-failure

test-tsan: deps
	@cmake -S . -B $(BUILD)-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTQ58_TSAN=ON >/dev/null
	@cmake --build $(BUILD)-tsan -j $(JOBS)
	@cd $(BUILD)-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp" ctest -j $(JOBS) --output-on-failure -L tsan

test-mips:
	@scripts/install-deps --mipsel
	@cmake -S . -B $(BUILD)-mips -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-gnu.cmake \
	  -DTQ58_MIPSEL_ROOT=$(MIPS_ROOT) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" >/dev/null
	@cmake --build $(BUILD)-mips -j $(JOBS)
	@tests/run-emulated $(MIPS_ROOT)/sysroot sh -c 'cd $(BUILD)-mips && ctest -j $(JOBS) --output-on-failure --test-output-size-failed 4194304'
	@tests/run-emulated $(MIPS_ROOT)/sysroot scripts/size-report $(BUILD)-mips $(BUILD)

# libFuzzer targets (clang); run one with build-fuzz/tests/<name> tests/fuzz/<corpus>
fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B $(BUILD)-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTQ58_FUZZ=ON >/dev/null
	@cmake --build $(BUILD)-fuzz -j $(JOBS)

bench: deps
	@cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTQ58_BENCH=ON >/dev/null
	@cmake --build $(BUILD)-bench -j $(JOBS) --target benchmarks

# make run builds only what the simulated box runs: the daemons (with their
# libraries), the pinyin dictionary, the four tools, the Bluetooth capture
# PCM's plugin and the shipped aptX HD tool hdxdec, not the tests.
RUN_TARGETS = tunecore tunepanel tq58_dic_db mq_tool panel_view input_tool phone_client \
              asound_module_pcm_tq58stream hdxdec

run:
	@echo "make run: checking the Debian packages the box needs (scripts/install-deps)"
	@scripts/install-deps
	@test -f $(BUILD)/build.ninja || { echo "make run: configuring the build folder $(BUILD)/ (cmake, about half a minute the first time)"; $(CONFIGURE_WHOLE); }
	@echo "make run: building the daemons and the box's tools in $(BUILD)/ (a first build takes several minutes)"
	@cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	@scripts/run-box $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD)-mips $(BUILD)-asan $(BUILD)-tsan $(BUILD)-fuzz $(BUILD)-bench
