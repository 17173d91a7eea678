# The two commands of this project: `make demo` runs the main job, `make test` runs every
# test suite. Each sets up what it needs first: Debian packages, a virtual environment with
# every dependency (reused while pyproject.toml and the constraints are unchanged) and an
# incremental build.

SHELL := /bin/bash
PYTHON ?= python3
VENV ?= .venv
# SANITIZE=1: the same targets on a build with AddressSanitizer and UndefinedBehaviorSanitizer,
# in a folder of its own; the interpreter runs with the sanitizer runtime preloaded.
SANITIZE ?=
ifeq ($(SANITIZE),1)
BUILD_DIR ?= build/sanitize
SANITIZE_CMAKE := -DLUMENOR_SANITIZE=ON
# The interpreter and the dependencies are not instrumented: their allocations are not ours
# to account for, so leaks are reported only by the C++ suites. libstdc++ is preloaded with
# the runtime, which otherwise finds no C++ exception machinery to intercept (the interpreter
# does not link it) and aborts at the first exception a dependency throws.
SANITIZE_ENV = LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
CTEST_ENV := ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
endif
BUILD_DIR ?= build/dev
STAGE := $(abspath $(BUILD_DIR))/stage
PY := $(abspath $(VENV))/bin/python
APT_PACKAGES := g++ ccache libgtest-dev
DEPS_KEY := $(shell cat pyproject.toml requirements/constraints.txt | sha1sum | cut -c1-16)
DEPS_STAMP := $(VENV)/.deps-$(DEPS_KEY)
TOOLS_STAMP := $(VENV)/.tools-$(DEPS_KEY)
# What the build itself needs of the environment (the rest only the tests and the demo).
BUILD_TOOLS := cmake ninja nanobind
FIND_LINKS := $(if $(wildcard /opt/wheels/*.whl),--find-links /opt/wheels,)
CMAKE_ARGS ?=
# MODULES=a.b,c.d builds only those modules and the modules they import (tools/module_deps.py).
MODULES ?=
PYTEST_ARGS ?=
# pytest runs in parallel workers (pytest-xdist), one per core up to four; PYTEST_WORKERS=0 runs
# it in one process.
PYTEST_WORKERS ?= $(shell n=$$(nproc 2>/dev/null || echo 1); echo $$(( n > 4 ? 4 : n )))
# ccache keys on paths relative to the checkout, so every clone of the project (CI's fresh
# one included) shares one cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# The modules share one precompiled header; ccache caches compiles that use it only with these.
export CCACHE_SLOPPINESS := pch_defines,time_macros

.PHONY: demo test build compile stage-stubs stubs format system clean bench-mitiq

demo: build
	PYTHONPATH=$(STAGE):tools $(PY) examples/demo.py

# The compile needs only the build tools, so `make -j2 test` (as CI runs it) compiles while the
# other dependencies install.
test: compile $(DEPS_STAMP) $(if $(SANITIZE),,stage-stubs)
	$(CTEST_ENV) $(VENV)/bin/ctest --test-dir $(BUILD_DIR) --output-on-failure --timeout 300 -j 4
	$(SANITIZE_ENV) PYTHONPATH=$(STAGE):tools $(PY) -m pytest -n $(PYTEST_WORKERS) --dist worksteal --durations=15 $(PYTEST_ARGS)

build: compile $(DEPS_STAMP) $(if $(SANITIZE),,stage-stubs)

# Type stubs of the modules as built, written beside them in the stage (a module's stub again
# only when the module is newer; one that fails to import is reported). The copies kept in src/lumenor, which the wheel ships with
# py.typed, must equal them: tests/tools/test_stubs.py compares the two, and `make stubs`
# writes the kept copies anew. The sanitizer build skips them: its modules are the same.
stage-stubs: compile $(DEPS_STAMP)
	PYTHONPATH=$(STAGE):tools $(PY) tools/stubs.py --stale-only --keep-going $(STAGE)

stubs: compile $(DEPS_STAMP)
	PYTHONPATH=$(STAGE):tools $(PY) tools/stubs.py src

# The house C++ style (.clang-format) applied to every tracked C++ file; tests/tools/test_format.py
# checks that it holds.
format: $(DEPS_STAMP)
	git ls-files '*.cpp' '*.hpp' '*.h' | xargs $(VENV)/bin/clang-format -i --style=file

compile: system $(TOOLS_STAMP)
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  only=$(if $(MODULES),$$($(PY) tools/module_deps.py "$(MODULES)") || exit 1,); \
	  $(VENV)/bin/cmake -S . -B $(BUILD_DIR) -G Ninja \
	    -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja \
	    -DPython_EXECUTABLE=$(PY) -DLUMENOR_BUILD_TESTS=ON \
	    -DLUMENOR_STAGE_DIR=$(STAGE) "-DLUMENOR_ONLY=$$only" $(SANITIZE_CMAKE) $(CMAKE_ARGS); \
	fi
	@# Ninja takes the whole machine, not a share of make's job slots.
	env -u MAKEFLAGS -u MFLAGS $(VENV)/bin/cmake --build $(BUILD_DIR)

system:
	@if ! dpkg -s $(APT_PACKAGES) >/dev/null 2>&1; then \
	  SUDO=$$([ "$$(id -u)" = 0 ] || echo sudo); \
	  $$SUDO apt-get update -qq && $$SUDO apt-get install -y -qq $(APT_PACKAGES); \
	fi

$(TOOLS_STAMP): pyproject.toml requirements/constraints.txt
	@[ -x $(PY) ] || $(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --disable-pip-version-check -c requirements/constraints.txt $(BUILD_TOOLS)
	@rm -f $(VENV)/.tools-* && touch $@

$(DEPS_STAMP): pyproject.toml requirements/constraints.txt tools/deps.py $(TOOLS_STAMP)
	$(PY) tools/deps.py all dev > $(VENV)/requirements.txt
	set -o pipefail; $(PY) -m pip install -q --disable-pip-version-check --no-compile $(FIND_LINKS) \
	  -c requirements/constraints.txt -r $(VENV)/requirements.txt 2>&1 \
	  | { grep -v "is ignored: it is neither a file nor a directory" || true; }
	@rm -f $(VENV)/.deps-* && touch $@

# Mitiq for bench/bench_mitigation.py, in .venv-mitiq (MITIQ_PYTHON points the bench at it).
bench-mitiq:
	@[ -x .venv-mitiq/bin/python ] || $(PYTHON) -m venv .venv-mitiq
	$(PY) tools/deps.py bench-mitiq > .venv-mitiq/requirements.txt
	.venv-mitiq/bin/python -m pip install -q --disable-pip-version-check -r .venv-mitiq/requirements.txt
	@echo "MITIQ_PYTHON=$(abspath .venv-mitiq)/bin/python"

clean:
	rm -rf build
