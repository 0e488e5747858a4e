# Front door: `make run` builds and starts Praxle, `make test` builds and runs every test.
# Both install what is missing first (scripts/setup.sh).

JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_GEN := -G Ninja
CTEST_FLAGS := --output-on-failure --no-tests=error -j $(JOBS)

.PHONY: all setup run build test lint check-layers test-asan test-tsan test-fuzz bench clean

all: build

setup:
	@scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD)/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPRAXLE_TESTS=OFF
	cmake --build $(BUILD)/release -j $(JOBS)

run: build
	$(BUILD)/release/apps/desktop/praxle

test: setup lint check-layers test-asan test-tsan test-fuzz

# The formatting gates: clang-format over the C++ with the repository's .clang-format (one
# version, Debian 12's, since versions format differently), then the front end's own lint
# script when its package.json has one.
CLANG_FORMAT ?= clang-format-14
UI_DIR := apps/desktop/ui
lint: setup
	git ls-files -z '*.cpp' '*.hpp' | xargs -0 $(CLANG_FORMAT) --dry-run -Werror
	@if node -e 'process.exit(require("./$(UI_DIR)/package.json").scripts?.lint ? 0 : 1)'; then \
	    echo "cd $(UI_DIR) && npm run lint"; cd $(UI_DIR) && npm run lint; \
	fi

# Includes only downward between libraries, no area in the back end's foundation, SQL only in
# libs/storage (ARCHITECTURE.md).
check-layers:
	@scripts/check_layers.sh

# Every test, with AddressSanitizer and UndefinedBehaviorSanitizer, warnings as errors.
test-asan:
	cmake -S . -B $(BUILD)/test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DPRAXLE_SANITIZE=address \
	    -DPRAXLE_WERROR=ON -DPRAXLE_E2E=ON -DPRAXLE_TESTS=ON
	cmake --build $(BUILD)/test -j $(JOBS)
	cd $(BUILD)/test && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest $(CTEST_FLAGS)

# The concurrency tests again under ThreadSanitizer.
test-tsan:
	cmake -S . -B $(BUILD)/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DPRAXLE_SANITIZE=thread \
	    -DPRAXLE_WERROR=ON -DPRAXLE_TSAN_ONLY=ON -DPRAXLE_UI=OFF -DPRAXLE_TESTS=ON
	cmake --build $(BUILD)/tsan -j $(JOBS)
	cd $(BUILD)/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest $(CTEST_FLAGS) -L tsan

# The command guard under libFuzzer for about a minute: clang, in a build of its own beside the
# g++ one, seeded from the guard's test tables. The whole guard gets FUZZ_SECONDS (45), the awk
# and sed program readers FUZZ_READER_SECONDS (8) each. Findings land in $(BUILD)/fuzz/findings.
FUZZ_SECONDS ?= 45
FUZZ_READER_SECONDS ?= 8
FUZZ_FLAGS = -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
	    -artifact_prefix=$(BUILD)/fuzz/findings/
test-fuzz:
	cmake -S libs/agent/fuzz -B $(BUILD)/fuzz $(CMAKE_GEN) -DCMAKE_CXX_COMPILER=clang++-14 \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD)/fuzz -j $(JOBS)
	mkdir -p $(BUILD)/fuzz/corpus $(BUILD)/fuzz/corpus-awk $(BUILD)/fuzz/corpus-sed \
	    $(BUILD)/fuzz/findings
	$(BUILD)/fuzz/confine_fuzz -max_total_time=$(FUZZ_SECONDS) $(FUZZ_FLAGS) \
	    -dict=libs/agent/fuzz/confine.dict $(BUILD)/fuzz/corpus libs/agent/fuzz/seeds
	$(BUILD)/fuzz/awk_fuzz -max_total_time=$(FUZZ_READER_SECONDS) $(FUZZ_FLAGS) \
	    $(BUILD)/fuzz/corpus-awk libs/agent/fuzz/seeds-awk
	$(BUILD)/fuzz/sed_fuzz -max_total_time=$(FUZZ_READER_SECONDS) $(FUZZ_FLAGS) \
	    $(BUILD)/fuzz/corpus-sed libs/agent/fuzz/seeds-sed

bench: setup
	cmake -S . -B $(BUILD)/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DPRAXLE_TESTS=OFF -DPRAXLE_BENCH=ON
	cmake --build $(BUILD)/bench -j $(JOBS)
	$(BUILD)/bench/bench/praxle_bench

clean:
	rm -rf $(BUILD)
