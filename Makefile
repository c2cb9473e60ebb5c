# Front door of the project. Every target builds what it needs first.
JOBS ?= $(shell nproc)
CMAKE ?= cmake

.PHONY: all firmware host windows test bench demo demo-windows format clean

all: firmware host

firmware:
	$(CMAKE) --preset firmware >/dev/null
	$(CMAKE) --build --preset firmware -j $(JOBS)

host:
	$(CMAKE) --preset host >/dev/null
	$(CMAKE) --build --preset host -j $(JOBS)

windows:
	$(CMAKE) --preset windows >/dev/null
	$(CMAKE) --build --preset windows -j $(JOBS)

# Runs every suite through ctest: the skipped tests with their reasons, then one line
# "N passed, N failed, N skipped" (with CI set, a skip fails the run).
test: firmware host $(if $(wildcard viewer/CMakeLists.txt),windows)
	tools/run-tests

bench: firmware host
	build/host/sim/korvana-sim bench

# The live spectrum of a sweep played into the virtual board, in the terminal or in Tonvista under Wine.
demo:
	@tools/demo term

demo-windows:
	@tools/demo windows

# Applies the one code style (.clang-format) to every C and C++ source.
format:
	git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
