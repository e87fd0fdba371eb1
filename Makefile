# Front door: `make run` and `make test` install what is missing, build and go.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build build-app ui run test test-stages test-cpp test-ui test-e2e test-fuzz fuzz fuzz-build \
	bench clean asan-configure asan-build sanitize sanitize-asan sanitize-tsan soak soak-tsan \
	e2e-beside-sanitizers e2e-freeing-cores sanitizers-on-free-cores

# `make test` times each of its stages: with STAGE_RECORD set (an absolute path), `$(call timed,NAME)`
# before a command runs it through scripts/stage-times.sh, which adds the stage's wall and CPU time
# and the machine's load to that record; unset, the command runs as it is.
STAGE_RECORD ?=
timed = $(if $(STAGE_RECORD),bash $(CURDIR)/scripts/stage-times.sh run $(STAGE_RECORD) "$(1)" $(2))

all: build

deps:
	@$(call timed,install (apt/npm)) bash scripts/install-deps.sh

# A compiler cache, where one is installed, makes rebuilds in several work trees cheap.
CCACHE := $(shell command -v ccache 2>/dev/null)
# Line tables only: a backtrace still names every function, file and line, and g++ compiles the
# core about a third faster than with full debugging information. APP_DEBUG_INFO=-g for a
# debugger's view of local variables.
APP_DEBUG_INFO ?= -g1
configure:
	@$(call timed,app build) cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO='-O2 $(APP_DEBUG_INFO) -DNDEBUG' -DCMAKE_C_FLAGS_RELWITHDEBINFO='-O2 $(APP_DEBUG_INFO) -DNDEBUG' \
	  $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE) -DCMAKE_C_COMPILER_LAUNCHER=$(CCACHE)) >/dev/null

ui:
	@if [ -f ui/package.json ]; then cd ui && $(call timed,interface build) npm run --silent build; fi

build: deps configure ui
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The app alone, and beside it the same app with the test hooks the end-to-end suite drives: all
# the interface and end-to-end stages of `make test` run.
build-app: deps configure ui
	@$(call timed,app build) cmake --build $(BUILD_DIR) -j $(JOBS) --target tarnwick tarnwick-e2e

run: build
	@bash packaging/install-desktop-file.sh $(BUILD_DIR)/tarnwick
	@$(BUILD_DIR)/tarnwick

test-ui:
	@if [ -f ui/package.json ]; then cd ui && $(call timed,interface lint) npm run --silent lint && \
	  $(call timed,Vitest) npm test --silent; fi

# The end-to-end tests share out over runners, each with an Xvfb of its own: as many as the cores
# allow (tests/e2e/e2e.py), or E2E_JOBS.
E2E_JOBS ?=
E2E_FREE_CORES ?=
test-e2e:
	@$(call timed,end-to-end) bash tests/e2e/run.sh $(BUILD_DIR) $(if $(E2E_JOBS),--jobs $(E2E_JOBS)) \
	  $(if $(E2E_FREE_CORES),--free-cores $(E2E_FREE_CORES))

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

# The C++ suites under AddressSanitizer and UndefinedBehaviorSanitizer, then the session, SSH and
# bridge suites under ThreadSanitizer, each in a build directory of its own. A leak report fails
# only for our own code: the suppressions name the libraries that keep memory until exit.
# The address build is clang-14's, so it also holds the fuzz targets and replays their seed corpora
# (`make test-fuzz`) under the same checks: `make test` compiles the core twice, once for the app
# and once here. `make fuzz` keeps its own build, with coverage in every object.
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
empty :=
space := $(empty) $(empty)
TSAN_TESTS ?= session_table_test session_output_test session_control_test local_shell_test auth_prompts_test session_tools_test tmux_test \
	  channel_soak_test ssh_connection_test ssh_terminal_test ssh_route_test ssh_auth_test ssh_units_test \
	  dispatcher_test shell_logic_test handoff_test
# Pushing 32 MiB through an SSH terminal runs past its bound under ThreadSanitizer's slowdown; the
# same pause-and-resume path is exercised with less data by the local shell's flow test.
TSAN_EXCLUDE ?= a_page_that_falls_behind_pauses_the_remote_output_until_it_catches_up
SANITIZE_CONFIGURE = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_BENCH=OFF \
	  $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE) -DCMAKE_C_COMPILER_LAUNCHER=$(CCACHE))
ASAN_RUN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizer/lsan.supp:print_suppressions=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

asan-configure: deps ui
	@$(call timed,sanitizer build) cmake -S . -B $(ASAN_DIR) $(SANITIZE_CONFIGURE) -DTARNWICK_SANITIZERS=address,undefined \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null

# The C++ suites and the fuzz targets in one build, so neither waits on the other's last files.
asan-build: asan-configure
	@$(call timed,sanitizer build) cmake --build $(ASAN_DIR) -j $(JOBS) --target tarnwick_tests fuzz_targets

# Each fuzz target over its seed corpus only.
test-fuzz: asan-configure
	@$(call timed,sanitizer build) cmake --build $(ASAN_DIR) -j $(JOBS) --target fuzz_targets
	@$(call timed,fuzz corpora) bash fuzz/run.sh corpus $(ASAN_DIR)

sanitize: sanitize-asan sanitize-tsan

sanitize-asan: asan-configure
	@$(call timed,sanitizer build) cmake --build $(ASAN_DIR) -j $(JOBS) --target tarnwick_tests
	@cd $(ASAN_DIR) && $(ASAN_RUN_ENV) $(call timed,ctest,--tee $(CTEST_LOG)) ctest --output-on-failure -j $(JOBS) --timeout 900

sanitize-tsan: deps ui
	@cmake -S . -B $(TSAN_DIR) $(SANITIZE_CONFIGURE) -DTARNWICK_SANITIZERS=thread >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS) --target $(TSAN_TESTS)
	@cd $(TSAN_DIR) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/sanitizer/tsan.supp \
	  ctest --output-on-failure -j $(JOBS) --timeout 900 -L '^($(subst $(space),|,$(strip $(TSAN_TESTS))))$$' \
	    $(if $(strip $(TSAN_EXCLUDE)),-E '$(TSAN_EXCLUDE)')

# The C++ suites are built and run once, under AddressSanitizer and UndefinedBehaviorSanitizer: a
# report from either fails its test and so the run. The ordinary build holds only the app the
# end-to-end suite drives.
test-stages: build-app test-ui e2e-beside-sanitizers

# The end-to-end suite and the sanitizer stages run side by side: the sanitizer stages wait for the
# cores the end-to-end tests that share their cores leave free and run there. With four cores or
# more that is while the @runs_alone tests still run, on two cores of their own; on fewer, once the
# whole suite has ended. When the suite ends, however it ends, every core is free, and a stage
# running then moves onto all of them: the sanitizer build starts as many jobs as the whole run
# has cores for that, ctest as many as it has cores when it starts. The steps made before (`deps`,
# `ui`) and, after the first stage, the sanitizer build's configuring are not made again (`-o`).
# The sanitizer build does not wait: until its cores are free it runs at idle priority, in the
# time the end-to-end tests leave unused (they mostly wait on the page, the app and their servers),
# which would otherwise be lost; it never takes a core from a process of the run's own session that
# wants one. (Where the kernel groups processes by session, as it does here, a process in another
# session, such as an sshd connection or a pane's shell, meets it as an ordinary job.) The stages
# after it have tests of their own with deadlines, and wait.
FREE_CORES_FILE = $(abspath $(BUILD_DIR))/e2e-free-cores
ON_FREE_CORES = bash scripts/on-free-cores.sh $(FREE_CORES_FILE) $(MAKE) --no-print-directory -o deps -o ui
ON_IDLE_THEN_FREE_CORES = bash scripts/on-free-cores.sh --idle-until-free $(FREE_CORES_FILE) $(MAKE) \
	  --no-print-directory -o deps -o ui
e2e-beside-sanitizers:
	@rm -f $(FREE_CORES_FILE)
	@$(MAKE) -k -j2 --no-print-directory e2e-freeing-cores sanitizers-on-free-cores

e2e-freeing-cores:
	@rc=0; $(MAKE) --no-print-directory test-e2e E2E_FREE_CORES=$(FREE_CORES_FILE) || rc=$$?; \
	  taskset -pc $$$$ | awk '{ print $$NF }' >$(FREE_CORES_FILE).new && mv $(FREE_CORES_FILE).new $(FREE_CORES_FILE); \
	  exit $$rc

sanitizers-on-free-cores:
	@+rc=0; $(ON_IDLE_THEN_FREE_CORES) asan-build JOBS=$(JOBS) || rc=$$?; $(ON_FREE_CORES) -o asan-configure test-fuzz || rc=$$?; \
	  $(ON_FREE_CORES) -o asan-configure sanitize-asan || rc=$$?; exit $$rc

# ctest runs last. A stage that fails does not stop the stages after it that do not need it (make
# -k): one run shows every failing suite and every stage's time. After the last stage comes the
# table of each stage's wall and CPU time with the load, and then ctest's own summary again, from
# its "N% tests passed, N tests failed out of N" line to its end, so that summary still closes the
# run; the exit status is the stages' own, non-zero when any of them failed.
STAGE_RECORD_FILE = $(abspath $(BUILD_DIR))/stage-times.tsv
CTEST_LOG = $(abspath $(ASAN_DIR))/ctest.log
test:
	@mkdir -p $(BUILD_DIR) $(ASAN_DIR) && rm -f $(STAGE_RECORD_FILE) $(CTEST_LOG)
	@rc=0; $(MAKE) -k --no-print-directory test-stages STAGE_RECORD=$(STAGE_RECORD_FILE) || rc=$$?; \
	  bash scripts/stage-times.sh report $(STAGE_RECORD_FILE) $(CTEST_LOG); exit $$rc

# The channel soak alone, for as long as asked (SOAK_SECONDS), under AddressSanitizer or
# ThreadSanitizer; SOAK_SEED repeats a run's schedule. `make test` runs a short one with the rest.
SOAK_SECONDS ?= 600
SOAK_SEED ?=
SOAK_ENV = TARNWICK_SOAK_SECONDS=$(SOAK_SECONDS) $(if $(SOAK_SEED),TARNWICK_SOAK_SEED=$(SOAK_SEED))
SOAK_RUN = tests/channel_soak_test --gtest_filter='ChannelSoak.random_schedule'

soak: asan-configure
	@cmake --build $(ASAN_DIR) -j $(JOBS) --target channel_soak_test
	@cd $(ASAN_DIR) && $(ASAN_RUN_ENV) $(SOAK_ENV) $(SOAK_RUN)

soak-tsan: deps ui
	@cmake -S . -B $(TSAN_DIR) $(SANITIZE_CONFIGURE) -DTARNWICK_SANITIZERS=thread >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS) --target channel_soak_test
	@cd $(TSAN_DIR) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/sanitizer/tsan.supp \
	  $(SOAK_ENV) $(SOAK_RUN)

bench: build
	@bash bench/run.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(FUZZ_DIR) $(ASAN_DIR) $(TSAN_DIR)
