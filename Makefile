SHELL := /bin/bash
# The two commands: `make run` and `make test`. Both install what is missing first.
JOBS ?= $(shell nproc)
# Browser test files spend much of their time waiting (audio played in real
# time, a page settling), so at least two run at once even on two cores.
WEB_JOBS ?= $(shell n=$$(( $(JOBS) - 1 )); [ $$n -lt 2 ] && n=2; echo $$n)
BUILD_TEST := build/test
BUILD_REL := build/release

.PHONY: deps build build-test test test-cpp test-web run bench clean

deps:
	@./scripts/install-deps.sh

# The release build: the programs and the WebAssembly modules.
build: deps
	@cmake -S . -B $(BUILD_REL) -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARBULON_TESTS=OFF >/dev/null
	@ninja -C $(BUILD_REL) -j $(JOBS)

# The test build runs under AddressSanitizer and UndefinedBehaviorSanitizer.
build-test: deps
	@cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARBULON_SANITIZE=ON >/dev/null
	@ninja -C $(BUILD_TEST) -j $(JOBS)

# Each test program runs with a HOME and TMPDIR of its own (scripts/fresh-user.sh).
test-cpp: build-test
	@cd $(BUILD_TEST) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

# Each test file runs with a HOME and TMPDIR of its own (tools/fresh_user.mjs).
# A file that has not ended after WEB_FILE_MS fails, named, with what it passed
# so far, and its process is ended; the whole run is bounded by WEB_TIMEOUT,
# so a hang prints the log instead of holding the machine.
WEB_FILE_MS ?= 1200000
WEB_TIMEOUT ?= 60m
test-web: build-test
	@cd web && out=$$(mktemp) && trap 'rm -f "$$out"' EXIT && \
	  if MARBULON_WASM_DIR=$(CURDIR)/$(BUILD_TEST)/wasm timeout --foreground -k 30 $(WEB_TIMEOUT) node --import ./tools/fresh_user.mjs --experimental-websocket \
	    --test --test-force-exit --test-timeout=$(WEB_FILE_MS) --test-concurrency=$(WEB_JOBS) --test-reporter=spec >"$$out" 2>&1; \
	  then tail -n 12 "$$out"; else cat "$$out"; exit 1; fi

test: test-cpp test-web
	@echo "make test: all tests passed"

bench: deps
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARBULON_TESTS=OFF -DMARBULON_BENCH=ON >/dev/null
	@ninja -C build/bench -j $(JOBS)
	@for b in build/bench/bench/bench_*; do echo "== $$b"; $$b; done

run: build
	@./scripts/run.sh $(BUILD_REL)

clean:
	rm -rf build
