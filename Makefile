# Front door of the project. Every target builds what it needs first. Configure output shows
# warnings and the test groups not built; its progress lines (STATUS) stay quiet.
JOBS ?= $(shell nproc)
# The builds' own progress is enough: no "Entering directory" lines from the makes below.
MAKEFLAGS += --no-print-directory
CMAKE ?= cmake

# Seconds each fuzz target runs in `make fuzz`.
FUZZ_SECONDS ?= 180

.PHONY: coverage all firmware host windows fuzz-build fuzz fuzz-seeds test differential bench soak demo demo-windows format format-check clean

all: firmware host

# The image's bound checker (tools/image-bounds) is a host program: it is built first.
firmware:
	$(CMAKE) --preset host --log-level=NOTICE
	$(CMAKE) --build --preset host --target image-bounds -j $(JOBS)
	$(CMAKE) --preset firmware --log-level=NOTICE
	$(CMAKE) --build --preset firmware -j $(JOBS)

host:
	$(CMAKE) --preset host --log-level=NOTICE
	$(CMAKE) --build --preset host -j $(JOBS)

windows:
	$(CMAKE) --preset windows --log-level=NOTICE
	$(CMAKE) --build --preset windows -j $(JOBS)

# The fuzz targets (clang with libFuzzer and the sanitizers), in build/fuzz/.
fuzz-build:
	$(CMAKE) --preset fuzz --log-level=NOTICE
	$(CMAKE) --build --preset fuzz -j $(JOBS)

# Runs each fuzz target for FUZZ_SECONDS and prints what it found (board_image runs the image).
fuzz: firmware fuzz-build
	tools/fuzz-campaign --seconds $(FUZZ_SECONDS)

# Writes the seed corpora again from their generators.
fuzz-seeds: fuzz-build
	for t in $$(sed -n 's/set(KORVANA_FUZZ_TARGETS \(.*\))/\1/p' tests/fuzz/CMakeLists.txt); do \
	  build/fuzz/tests/fuzz/$$t/fuzz_seeds_$$t tests/fuzz/$$t/corpus || exit 1; done

# Runs every suite through ctest: the skipped tests with their reasons, then one line
# "N passed, N failed, N skipped" (with CI set, a skip fails the run).
test: format-check firmware host fuzz-build windows
	tools/run-tests

# What the board suites, a soak and a desk run reach of the image: build/coverage/html and one
# line per firmware unit.
coverage: firmware host
	tools/coverage-report

# The board's core against the emulator library at length (make test runs it briefly).
DIFFERENTIAL_SCALE ?= 50
differential: host
	KORVANA_DIFFERENTIAL_SCALE=$(DIFFERENTIAL_SCALE) build/host/tests/sim/core/korvana_core_tests --gtest_filter='Differential*:Lockstep*'

bench: firmware host
	build/host/sim/korvana-sim bench

# The wide search: SOAK_SEEDS new seeds on each run (a range from the clock, printed so that
# any failure replays) beside the seeds that once failed (tests/sim/app/soak-seeds.txt),
# SOAK_TRANSFERS control transfers each, JOBS seeds at a time.
SOAK_SEEDS ?= 200
SOAK_TRANSFERS ?= 50000
soak: firmware host
	@first=$$(( $$(date +%s) * $(SOAK_SEEDS) )); last=$$(( first + $(SOAK_SEEDS) - 1 )); \
	known=$$(sed -n 's/^\([0-9][0-9]*\).*/\1/p' tests/sim/app/soak-seeds.txt | paste -sd, -); \
	echo "soak: new seeds $$first-$$last, seeds that once failed: $${known:-none}"; \
	build/host/sim/korvana-sim soak --seeds $$first-$$last$${known:+,$$known} \
	  --transfers $(SOAK_TRANSFERS) --jobs $(JOBS)

# The live spectrum of a sweep played into the virtual board, in the terminal or in Tonvista under Wine.
demo:
	@tools/demo term

demo-windows:
	@tools/demo windows

# Applies the one code style (.clang-format) to every C and C++ source.
format:
	git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format -i

# Fails, naming each place, where a source departs from the code style.
format-check:
	@git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

clean:
	rm -rf build
