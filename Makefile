# Front door: `make run` and `make test` install what is missing, build and go.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build ui run test test-cpp test-ui test-e2e test-fuzz fuzz fuzz-build bench clean

all: build

deps:
	@bash scripts/install-deps.sh

# A compiler cache, where one is installed, makes rebuilds in several work trees cheap.
CCACHE := $(shell command -v ccache 2>/dev/null)
configure:
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE) -DCMAKE_C_COMPILER_LAUNCHER=$(CCACHE)) >/dev/null

ui:
	@if [ -f ui/package.json ]; then cd ui && npm run --silent build; fi

build: deps configure ui
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@bash packaging/install-desktop-file.sh $(BUILD_DIR)/tarnwick
	@$(BUILD_DIR)/tarnwick

test-ui:
	@if [ -f ui/package.json ]; then cd ui && npm test --silent; fi

test-e2e:
	@bash tests/e2e/run.sh $(BUILD_DIR)

test-cpp:
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The libFuzzer targets (fuzz/*_fuzz.cpp) in a clang build directory of their own.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz-build: deps
	@cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE) -DCMAKE_C_COMPILER_LAUNCHER=$(CCACHE)) >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets

# Each target for FUZZ_SECONDS, with its executions per second.
fuzz: fuzz-build
	@bash fuzz/run.sh fuzz $(FUZZ_DIR) $(FUZZ_SECONDS)

# Each target over its seed corpus only.
test-fuzz: fuzz-build
	@bash fuzz/run.sh corpus $(FUZZ_DIR)

# ctest runs last so its summary line closes the run.
test: build test-ui test-e2e test-fuzz test-cpp

bench: build
	@bash bench/run.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(FUZZ_DIR)
