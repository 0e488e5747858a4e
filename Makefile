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

# Every reader of outside input under libFuzzer for about three minutes: clang, in a build of
# its own beside the g++ one (tests/fuzz), each target seeded from its reader's test tables, with
# a dictionary of its words. A target's share of the time follows how much its reader matters;
# FUZZ_SECONDS=n gives every target n seconds instead. scripts/fuzz.sh prints a line per target
# and each finding's report and input; a finding fails the run. Findings land in
# $(BUILD)/fuzz/findings, whole logs in $(BUILD)/fuzz/logs.
FUZZ_TARGETS = \
	confine_fuzz:35:libs/agent/fuzz/seeds:libs/agent/fuzz/confine.dict \
	awk_fuzz:7:libs/agent/fuzz/seeds-awk \
	sed_fuzz:7:libs/agent/fuzz/seeds-sed \
	json_fuzz:18:libs/base/fuzz/seeds-json:libs/base/fuzz/json.dict \
	args_fuzz:7:libs/base/fuzz/seeds-json:libs/base/fuzz/json.dict \
	stream_fuzz:25:libs/providers/fuzz/seeds-stream:libs/providers/fuzz/stream.dict \
	search_fuzz:25:libs/workspace/fuzz/seeds-search:libs/workspace/fuzz/search.dict \
	git_fuzz:15:libs/git/fuzz/seeds:libs/git/fuzz/git.dict \
	ignore_fuzz:12:libs/workspace/fuzz/seeds-ignore:libs/workspace/fuzz/ignore.dict \
	listing_fuzz:12:libs/providers/fuzz/seeds-listing:libs/providers/fuzz/listing.dict \
	diff_fuzz:10:libs/workspace/fuzz/seeds-diff:libs/workspace/fuzz/diff.dict \
	remote_fuzz:15:apps/desktop/fuzz/seeds-remote:apps/desktop/fuzz/remote.dict \
	edit_fuzz:5:libs/agent/fuzz/seeds-edit:libs/agent/fuzz/edit.dict \
	tailscale_fuzz:6:libs/discovery/fuzz/seeds-tailscale:libs/discovery/fuzz/tailscale.dict \
	github_fuzz:6:libs/github/fuzz/seeds-github:libs/github/fuzz/github.dict \
	worker_fuzz:6:libs/agent/fuzz/seeds-worker:libs/agent/fuzz/worker.dict
test-fuzz:
	cmake -S tests/fuzz -B $(BUILD)/fuzz $(CMAKE_GEN) -DCMAKE_CXX_COMPILER=clang++-16 \
	    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD)/fuzz -j $(JOBS)
	scripts/fuzz.sh $(BUILD)/fuzz $(FUZZ_TARGETS)

bench: setup
	cmake -S . -B $(BUILD)/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DPRAXLE_TESTS=OFF -DPRAXLE_BENCH=ON
	cmake --build $(BUILD)/bench -j $(JOBS)
	$(BUILD)/bench/bench/praxle_bench

clean:
	rm -rf $(BUILD)
