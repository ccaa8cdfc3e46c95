# Set-up on a fresh machine: `make demo` or `make test`. Both bootstrap .venv first.
SHELL  := /bin/bash
PYTHON ?= python3.11
VENV   := .venv
PY     := $(VENV)/bin/python
JOBS   := $(shell nproc 2>/dev/null || echo 2)
# One test worker per core, but no more than one per 2 GiB of memory: the
# training and solver tests each hold a few hundred MiB at their peak.
MEMORY_GIB := $(shell awk '/MemTotal/ {print int($$2 / 1048576)}' /proc/meminfo 2>/dev/null || echo 4)
WORKERS ?= $(shell n=$(JOBS); m=$$(( $(MEMORY_GIB) / 2 )); [ $$m -lt 1 ] && m=1; [ $$n -gt $$m ] && n=$$m; echo $$n)
# Whole test files to a worker, in the order tests/conftest.py gives them
# (longest first): module fixtures then run once, not once on each worker
# that got a share of the file.
SCHEDULE := --dist loadfile --no-loadscope-reorder
SOURCES := $(shell find src -type f -not -path '*/__pycache__/*') CMakeLists.txt

# Reads a list of requirements out of pyproject.toml.
define requirements
$(PY) -c "import tomllib; t = tomllib.load(open('pyproject.toml', 'rb')); print(' '.join($(1)))"
endef

# The demos that the build joins into the prompt example files; the other
# inputs lie below src/.
PROMPT_INPUTS := $(wildcard server/ObjectiveBridgePrompt/demo*/pyomo_demo.txt)
# Exact versions of every dependency, so that each machine and CI install the
# same; pyproject.toml itself only asks for compatible ranges.
CONSTRAINTS := constraints.txt

.PHONY: demo test typecheck bench toolchain dev dev-test prompts stubs

demo: $(VENV)/.installed
	$(PY) examples/quickstart.py
	$(PY) examples/clause_model_training.py
	$(PY) examples/proposal_model.py
	$(PY) examples/preference_training.py
	$(PY) examples/knapsack_instance.py
	$(PY) examples/solver_front.py
	$(PY) examples/core_model.py
	$(PY) examples/capture_builder.py build/knapsack.model
	$(PY) examples/solve_stored_builder.py build/knapsack.model
	$(PY) examples/market_split.py
	$(PY) examples/live_progress.py
	$(PY) examples/convergence_log.py
	MPLBACKEND=Agg $(PY) examples/convergence_plot.py build/plots
	$(PY) examples/tabu_compiled.py
	$(PY) examples/constant_tuning.py
	$(PY) examples/molecule_data.py
	$(PY) examples/tower_figures.py build/figures
	$(PY) examples/finetune_builder.py
	$(PY) examples/finetuning_models.py
	$(PY) examples/data_bridge.py
	$(PY) examples/translate_objective.py
	rm -rf build/interface-demo && mkdir -p build/interface-demo/elsewhere
	$(PY) examples/interface_demo.py save build/interface-demo
	cd build/interface-demo/elsewhere && $(CURDIR)/$(PY) -I $(CURDIR)/examples/interface_demo.py load $(CURDIR)/build/interface-demo
	$(PY) examples/heuristic_tour.py
	$(PY) examples/demo_models.py
	$(PY) examples/shift_roster.py
	$(PY) examples/tour_learning.py

test: $(VENV)/.installed
	$(PY) -m pytest -q -n $(WORKERS) $(SCHEDULE) tests

# mypy with the settings of pyproject.toml: the examples checked against the
# installed package's stubs.
typecheck: $(VENV)/.installed
	$(PY) -m mypy

# Each benchmark compares two sides on one core: BLAS and OpenMP threads
# would only measure how busy the other cores are. Every file runs, its output
# kept in build/bench/<name>.log; the last line counts the lines below target
# and the files that failed, names each, and the target fails when there is any.
BENCH_LOGS := build/bench

bench: $(VENV)/.installed
	@mkdir -p $(BENCH_LOGS); rm -f $(BENCH_LOGS)/*.log $(BENCH_LOGS)/failed; \
	for b in bench/bench_*.py; do \
	  echo "== $$b"; \
	  OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 $(PY) $$b 2>&1 | tee $(BENCH_LOGS)/$$(basename $$b .py).log; \
	  status=$${PIPESTATUS[0]}; \
	  [ $$status -eq 0 ] || echo "$$(basename $$b): failed with exit status $$status" >> $(BENCH_LOGS)/failed; \
	done; \
	misses=$$(cd $(BENCH_LOGS) && grep -H "BELOW TARGET" *.log | sed -e 's/\.log:/.py: /' -e 's/  */ /g'; \
	          cat failed 2>/dev/null); \
	count=$$(printf '%s' "$$misses" | grep -c . || true); \
	if [ "$$count" -eq 0 ]; then echo "== bench: every line on target, every file ran"; \
	else echo "== bench: $$count misses (below target or failed): $$(printf '%s' "$$misses" | paste -sd ';' - | sed 's/;/; /g')"; exit 1; fi

toolchain:
	@command -v $(PYTHON) >/dev/null 2>&1 || { echo "make: $(PYTHON) is required but was not found on PATH."; exit 1; }
	@$(PYTHON) -c "import venv, ensurepip" >/dev/null 2>&1 || { echo "make: $(PYTHON) has no working venv module (install its venv package)."; exit 1; }
	@command -v $${CXX:-c++} >/dev/null 2>&1 || command -v g++ >/dev/null 2>&1 || command -v clang++ >/dev/null 2>&1 || { echo "make: a C++20 compiler (g++ or clang++) is required but was not found."; exit 1; }

$(PY): | toolchain
	$(PYTHON) -m venv $(VENV)

$(VENV)/.build-requirements: pyproject.toml $(CONSTRAINTS) | $(PY)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -c $(CONSTRAINTS) $$($(call requirements,t['build-system']['requires']))
	touch $@

$(VENV)/.dependencies: pyproject.toml $(CONSTRAINTS) $(VENV)/.build-requirements
	$(PY) -m pip install -q -c $(CONSTRAINTS) $$($(call requirements,t['project']['dependencies'] + t['project']['optional-dependencies']['test']))
	touch $@

# The package's wheel: the build needs the build requirements alone.
WHEELS := build/wheels
$(VENV)/.wheel: $(SOURCES) $(PROMPT_INPUTS) pyproject.toml $(VENV)/.build-requirements
	@echo "Building tovarin: compiling its C++ extension modules on $(JOBS) cores takes some minutes (less when only a few sources changed)."
	@mkdir -p build; rm -rf $(WHEELS)
	@CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip wheel -v --no-build-isolation --no-deps -w $(WHEELS) . 2>&1 | tee build/install.log | \
	  { grep -E --line-buffered '^ *\[[0-9]+/[0-9]+\] |^ *-- (Configuring done|Generating done|Build files)|Successfully built' || true; }; \
	  status=$${PIPESTATUS[0]}; [ $$status -eq 0 ] || { tail -n 60 build/install.log; echo "make: the build failed; build/install.log has its whole output."; exit $$status; }
	touch $@

# The dependencies install while the modules compile: pip unpacks and
# byte-compiles on one core for about as long as the compiler keeps every
# core busy, so one after the other took nearly twice as long.
$(VENV)/.installed: $(SOURCES) $(PROMPT_INPUTS) pyproject.toml $(CONSTRAINTS) $(VENV)/.build-requirements
	@$(MAKE) --no-print-directory -j2 $(VENV)/.dependencies $(VENV)/.wheel
	$(PY) -m pip install -q --no-deps --force-reinstall $(WHEELS)/tovarin-*.whl
	touch $@

# The prompt example files are a step of the build itself: this rebuilds what
# changed and installs them.
prompts: $(VENV)/.installed

# Developers' staged build: compiles into build/dev and stages the package in
# build/stage without touching the installed copy; DEV_PY may name another venv.
DEV_PY ?= $(abspath $(PY))
STAGE  := $(abspath build/stage)
TESTS  ?= tests
WRITING_STUBS ?= OFF

dev:
	$(dir $(abspath $(DEV_PY)))cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$(abspath $(DEV_PY)) -DCMAKE_INSTALL_PREFIX=$(STAGE) \
	  -DCMAKE_MAKE_PROGRAM=$(dir $(abspath $(DEV_PY)))ninja -DTOVARIN_WRITING_STUBS=$(WRITING_STUBS) >/dev/null
	$(dir $(abspath $(DEV_PY)))cmake --build build/dev -j $(JOBS)
	$(dir $(abspath $(DEV_PY)))cmake --install build/dev >/dev/null

dev-test: dev
	PYTHONPATH=$(STAGE) $(DEV_PY) -m pytest -q -n $(WORKERS) $(SCHEDULE) $(TESTS)

# The modules' type stubs, kept in src/ beside them, written anew from the
# staged build's modules (run it after a docstring or a binding changed, and
# commit them); the staged tree then takes them too.
stubs:
	$(MAKE) dev WRITING_STUBS=ON
	$(DEV_PY) -B -E -s tools/make_stubs.py --built build/dev/modules --out src
	$(MAKE) dev
