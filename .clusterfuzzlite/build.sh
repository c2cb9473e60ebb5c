#!/bin/bash -eu
# Builds every fuzz target with the engine's compilers and flags ($CC, $CXX, $CFLAGS, $CXXFLAGS,
# $LIB_FUZZING_ENGINE) and places in $OUT each target, its seed corpus as
# <target>_seed_corpus.zip, its dictionary as <target>.dict, and the firmware image the board
# target runs (Korvana.elf beside it). Intermediate builds go to $WORK.
tree=$(cd "$(dirname "$0")/.." && pwd)
[ -f "$tree/CMakePresets.json" ] || tree=$PWD
cd "$tree"
jobs=${KORVANA_JOBS:-$(nproc)}

# The image and the host tool that checks its bounds, with the project's own toolchains: the
# engine's flags are for the fuzz targets only.
env -u CC -u CXX -u CFLAGS -u CXXFLAGS make firmware JOBS="$jobs"

cmake -S . -B "$WORK/fuzz" -DKORVANA_FUZZ=ON -DKORVANA_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DKORVANA_FUZZING_ENGINE="$LIB_FUZZING_ENGINE" --log-level=NOTICE
cmake --build "$WORK/fuzz" -j "$jobs"

targets=$(sed -n 's/set(KORVANA_FUZZ_TARGETS \(.*\))/\1/p' tests/fuzz/CMakeLists.txt)
for t in $targets; do
  cp "$WORK/fuzz/tests/fuzz/$t/fuzz_$t" "$OUT/$t"
  [ -f "tests/fuzz/$t/$t.dict" ] && cp "tests/fuzz/$t/$t.dict" "$OUT/$t.dict"
  # The seed corpus: the generated seeds and the inputs that once found a fault.
  python3 - "$OUT/${t}_seed_corpus.zip" "tests/fuzz/$t/corpus" "tests/fuzz/$t/regressions" <<'PY'
import pathlib, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for folder in sys.argv[2:]:
        for f in sorted(pathlib.Path(folder).glob("*")):
            if f.is_file():
                z.write(f, f"{pathlib.Path(folder).name}-{f.name}")
PY
done
cp build/firmware/Korvana.elf "$OUT/Korvana.elf"
