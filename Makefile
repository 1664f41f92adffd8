# The README's commands. `make test` is what CI runs.
BUILD       ?= build
ASAN_BUILD  ?= build-asan
TSAN_BUILD  ?= build-tsan
JOBS        ?= $(shell nproc)
# Debian's interpreter, which has black and flake8 from Debian's packages (scripts/install-deps).
PYTHON      ?= /usr/bin/python3
CMAKE_FLAGS ?=

.PHONY: all help deps build build-asan test test-unit test-asan tsan run bench clean format format-check fuzz

all: build

help:
	@echo "make run        install what is missing, build, run the demo (gate, echo service, proxy)"
	@echo "make test       install what is missing, build, run every test (normal and ASan + UBSan builds)"
	@echo "make build      the normal build in $(BUILD)"
	@echo "make build-asan the AddressSanitizer + UBSan build in $(ASAN_BUILD)"
	@echo "make test-unit  the tests of the normal build only"
	@echo "make test-asan  the tests of the sanitizer build only"
	@echo "make tsan       the end-to-end suite against ThreadSanitizer builds ($(TSAN_BUILD))"
	@echo "make fuzz       every libFuzzer target for FUZZ_SECONDS (default $(FUZZ_SECONDS))"
	@echo "make bench      the micro-benchmarks (bench/run for the side-by-side load runs)"
	@echo "make format     clang-format every tracked C++ file (.clang-format), black every Python file"
	@echo "make format-check  fail on an unformatted C++ or Python file or a flake8 finding (CI runs it)"
	@echo "make deps       install the Debian packages and the Node.js test client"
	@echo "make clean      remove the build trees"

deps:
	scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DTARNVALE_WERROR=ON $(CMAKE_FLAGS)

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DTARNVALE_WERROR=ON -DTARNVALE_SANITIZE=ON \
	  -DTARNVALE_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# Every test: the regular build, then the AddressSanitizer + UBSan build.
test: test-unit test-asan

test-unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# The end-to-end suite under ThreadSanitizer (not part of `test`): builds the proxy and the
# development gate in $(TSAN_BUILD), then runs the e2e CTest suites against them. A report
# ends the program that found it (exit status 66), and a suite fails on any report in the
# standard error of a program it started, even one only stopped at its end.
$(TSAN_BUILD)/build.ninja:
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DTARNVALE_WERROR=ON -DTARNVALE_TSAN=ON \
	  -DTARNVALE_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)

tsan: deps $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target tarnvale-proxy tarnvale-devgate
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure -R '^e2e'

run: build
	scripts/run-demo $(BUILD)

bench: build
	@if [ -x $(BUILD)/bench/tarnvale-bench ]; then $(BUILD)/bench/tarnvale-bench; \
	else echo "no benchmarks built"; fi

# Fuzzing (not part of `test`): the root project's fuzz build in $(FUZZ_BUILD), with clang
# (TARNVALE_FUZZ: every library instrumented, the targets of fuzz/ linked against them), then
# every target run for FUZZ_SECONDS from its seeds in fuzz/corpus/<name>/, keeping what it
# finds in $(FUZZ_BUILD)/corpus/<name>/. A crash stops the run; its input is saved under
# $(FUZZ_BUILD)/artifacts/.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_CXX     ?= clang++-19
FUZZ_CC      := $(subst clang++,clang,$(FUZZ_CXX))
FUZZ_TARGETS ?= $(patsubst fuzz/%_fuzz.cpp,%,$(wildcard fuzz/*_fuzz.cpp))

# A $(FUZZ_BUILD) made when fuzz/ was a CMake project of its own ("tarnvale-fuzz") is
# configured anew from the root; its corpus and artifacts stay.
fuzz: deps
	scripts/install-fuzz-deps
	@if grep -qsx 'CMAKE_PROJECT_NAME:STATIC=tarnvale-fuzz' $(FUZZ_BUILD)/CMakeCache.txt; then \
	  rm -rf $(FUZZ_BUILD)/CMakeCache.txt $(FUZZ_BUILD)/CMakeFiles; fi
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DTARNVALE_FUZZ=ON -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  -DCMAKE_C_COMPILER=$(FUZZ_CC)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@mkdir -p $(FUZZ_BUILD)/artifacts
	@set -e; for t in $(FUZZ_TARGETS); do \
	  echo "== fuzz $$t ($(FUZZ_SECONDS) s)"; \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
	  $(FUZZ_BUILD)/$${t}_fuzz -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_BUILD)/artifacts/$$t- \
	    $(FUZZ_BUILD)/corpus/$$t fuzz/corpus/$$t; \
	done

# The Python files are the ones scripts/python-files lists: *.py and the scripts whose first
# line is a python shebang. black reads pyproject.toml, flake8 reads .flake8.
format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i
	scripts/python-files | xargs -r -d '\n' $(PYTHON) -m black --quiet

# Fails on any tracked C++ or Python file that `make format` would change, and on any
# finding of flake8 in the Python (CI runs it).
format-check: deps
	git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run -Werror
	scripts/python-files | xargs -r -d '\n' $(PYTHON) -m black --check --diff --quiet
	scripts/python-files | xargs -r -d '\n' $(PYTHON) -m flake8

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
